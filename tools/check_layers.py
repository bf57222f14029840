#!/usr/bin/python3
"""Checks that velto's arrows point one way: down the layers of src/layers.txt.

Usage: check_layers.py [--root DIR] [--links FILE] [--dot]
  --root DIR    the repository folder (default: the one this script is in); its src/ is checked
  --links FILE  the link graph of the build, written by CMake at configure time
                (<build>/link_graph.txt: one target a line, "name<TAB>type<TAB>folder<TAB>deps"
                with the folder relative to the repository and the deps separated by ';')
  --dot         print the module graph (layers as rows, direct includes as arrows, arrows implied
                by a longer path left out) in Graphviz's language instead of checking

The rule, stated in src/layers.txt: a source file of a module may include headers of its own
module and of the modules of lower layers; modules of one layer do not include each other. Test,
benchmark and fuzz programs (*_test.cc, *_benchmark.cc, *_fuzz.cc) are exempt: like app they sit
on top and may include any module. Each library target of a module may link only targets of its
own module or of lower layers, and the link graph has no cycle.

Prints one line per fault, each naming the offending include as file:line and header, or the
offending link, and exits 1; prints one summary line and exits 0 when all is well; exits 2 on a
usage error or an unreadable layer file.
"""
import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')
SOURCE_SUFFIXES = ('.h', '.hh', '.hpp', '.c', '.cc', '.cpp', '.inc')
PROGRAM = re.compile(r'_(test|benchmark|fuzz)\.(cc|cpp)$')
LIBRARY_TYPES = {'STATIC_LIBRARY', 'SHARED_LIBRARY', 'MODULE_LIBRARY', 'OBJECT_LIBRARY',
                 'INTERFACE_LIBRARY'}


class LayerFileError(Exception):
    pass


def read_layers(path):
    """Returns [[module, ...], ...] bottom-up from the layer file."""
    layers, seen = [], set()
    with open(path, encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            line = line.split('#', 1)[0].split()
            if not line:
                continue
            for module in line:
                if module in seen:
                    raise LayerFileError(f'{path}:{number}: {module} is listed twice')
                seen.add(module)
            layers.append(line)
    if not layers:
        raise LayerFileError(f'{path}: no modules listed')
    return layers


def module_folders(src):
    return sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))


def module_sources(src, module):
    """Yields the paths (relative to src) of the module's source files, programs excluded."""
    for folder, dirs, files in os.walk(os.path.join(src, module)):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES) and not PROGRAM.search(name):
                yield os.path.relpath(os.path.join(folder, name), src)


def includes(path):
    """Yields (line number, included path) for every #include of the file."""
    with open(path, encoding='utf-8', errors='replace') as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1)


def module_edges(src, layer_of):
    """Yields (file, line, header, from module, to module) for each include of another module."""
    for module in layer_of:
        for rel in module_sources(src, module):
            for number, header in includes(os.path.join(src, rel)):
                target = header.split('/', 1)[0] if '/' in header else None
                if target in layer_of and target != module:
                    yield f'src/{rel}', number, header, module, target


def forbidden(module, target, layer_of):
    """Says why `module` may not use `target` (another module, or None for a target outside the
    modules), or returns None when it may."""
    if target is None:
        return 'a target outside the modules'
    if layer_of[target] == layer_of[module]:
        return 'a module of the same layer'
    if layer_of[target] > layer_of[module]:
        return 'a module of a higher layer'
    return None


def check_includes(src, layers_name, layer_of, faults):
    count = 0
    for where, number, header, module, target in module_edges(src, layer_of):
        count += 1
        why = forbidden(module, target, layer_of)
        if why is None:
            continue
        faults.append(f'{where}:{number}: includes "{header}": {module} may not include '
                      f'{target}, {why} ({layers_name})')
    return count


def read_links(path):
    """Returns {target: (type, folder, [deps])} from the build's link graph."""
    targets = {}
    with open(path, encoding='utf-8') as f:
        for line in f:
            parts = line.rstrip('\n').split('\t')
            if len(parts) != 4:
                continue
            name, kind, folder, deps = parts
            targets[name] = (kind, folder, [d for d in deps.split(';') if d])
    return targets


def target_module(folder, layer_of):
    parts = folder.split('/')
    if len(parts) >= 2 and parts[0] == 'src' and parts[1] in layer_of:
        return parts[1]
    return None


def find_cycle(graph):
    """Returns one cycle of the graph as a list of nodes from its least (first == last), or None."""
    state = {}  # node -> 1 while on the path, 2 when done
    for start in sorted(graph):
        if start in state:
            continue
        path, stack = [start], [iter(sorted(graph[start]))]
        state[start] = 1
        while stack:
            nxt = next(stack[-1], None)
            if nxt is None:
                state[path.pop()] = 2
                stack.pop()
            elif state.get(nxt) == 1:
                cycle = path[path.index(nxt):]
                first = cycle.index(min(cycle))  # the same cycle reads the same from any start
                cycle = cycle[first:] + cycle[:first]
                return cycle + cycle[:1]
            elif nxt not in state:
                state[nxt] = 1
                path.append(nxt)
                stack.append(iter(sorted(graph[nxt])))
    return None


def check_links(links_path, layers_name, layer_of, faults):
    targets = read_links(links_path)
    graph = {name: [d for d in deps if d in targets] for name, (_, _, deps) in targets.items()}
    count = 0
    for name, (kind, folder, _) in sorted(targets.items()):
        if kind not in LIBRARY_TYPES:
            continue
        module = target_module(folder, layer_of)
        if module is None:
            continue
        for dep in graph[name]:
            count += 1
            dep_module = target_module(targets[dep][1], layer_of)
            why = None if dep_module == module else forbidden(module, dep_module, layer_of)
            if why is None:
                continue
            faults.append(f'link: {name} ({module}) links {dep} ({dep_module or targets[dep][1]}), '
                          f'{why} ({layers_name})')
    cycle = find_cycle(graph)
    if cycle:
        faults.append('link: the link graph has a cycle: ' + ' -> '.join(cycle))
    return count


def transitive_reduction(edges):
    """Drops each edge a -> c for which a longer path from a to c exists."""
    graph = {}
    for a, c in edges:
        graph.setdefault(a, set()).add(c)

    def reachable(start, skip):
        seen, todo = set(), [n for n in graph.get(start, ()) if n != skip]
        while todo:
            n = todo.pop()
            if n not in seen:
                seen.add(n)
                todo.extend(graph.get(n, ()))
        return seen

    return sorted((a, c) for a, c in edges if c not in reachable(a, c))


def dot(src, layers):
    layer_of = {m: i for i, layer in enumerate(layers) for m in layer}
    edges = {(e[3], e[4]) for e in module_edges(src, layer_of)}
    out = ['// Generated by tools/check_layers.py --dot from src/layers.txt and the includes of',
           '// src/ (`make docs`); do not edit.',
           'digraph velto {',
           '  rankdir=TB; nodesep=0.35; ranksep=0.45;',
           '  node [shape=box, style="rounded,filled", fillcolor="#f4f4f4", fontname="Helvetica",'
           ' fontsize=12];',
           '  edge [color="#555555", arrowsize=0.7];']
    top = len(layers) - 1
    for i in range(top, -1, -1):
        out.append(f'  layer{i} [shape=plaintext, style="", label="layer {i}", fontcolor="#777777"];')
    for i in range(top, 0, -1):
        out.append(f'  layer{i} -> layer{i - 1} [style=invis];')
    for i, layer in enumerate(layers):
        out.append(f'  {{ rank=same; layer{i}; ' + ' '.join(f'"{m}";' for m in layer) + ' }')
    for a, c in transitive_reduction(edges):
        out.append(f'  "{a}" -> "{c}";')
    out.append('}')
    return '\n'.join(out) + '\n'


def main(argv):
    parser = argparse.ArgumentParser(description='checks the one-way layers of src/')
    parser.add_argument('--root', default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument('--links')
    parser.add_argument('--dot', action='store_true')
    args = parser.parse_args(argv)

    src = os.path.join(args.root, 'src')
    layers_name = 'src/layers.txt'
    try:
        layers = read_layers(os.path.join(src, 'layers.txt'))
    except (OSError, LayerFileError) as e:
        print(f'layers: {e}', file=sys.stderr)
        return 2
    if args.dot:
        sys.stdout.write(dot(src, layers))
        return 0

    layer_of = {m: i for i, layer in enumerate(layers) for m in layer}
    faults = []
    folders = module_folders(src)
    for folder in folders:
        if folder not in layer_of:
            faults.append(f'src/{folder}: a module that is not in {layers_name}')
    for module in layer_of:
        if module not in folders:
            faults.append(f'{layers_name}: {module} has no folder src/{module}')
    layer_of = {m: i for m, i in layer_of.items() if m in folders}

    includes_seen = check_includes(src, layers_name, layer_of, faults)
    links_seen = 0
    if args.links:
        try:
            links_seen = check_links(args.links, layers_name, layer_of, faults)
        except OSError as e:
            faults.append(f'link: cannot read the link graph: {e}')
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f'layers: ok ({len(layer_of)} modules in {len(layers)} layers, '
          f'{includes_seen} includes across modules, {links_seen} links between our libraries)')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
