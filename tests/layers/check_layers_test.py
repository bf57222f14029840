#!/usr/bin/python3
"""Tests of tools/check_layers.py on copies of the real tree, each changed in one way.

Usage: check_layers_test.py REPO LINK_GRAPH
  REPO        the repository folder (its src/ is copied, never changed)
  LINK_GRAPH  the build's link graph (<build>/link_graph.txt), copied and changed likewise
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

REPO = LINKS = None


def add_include(src, rel, line):
    """Adds `line` after the last #include of src/rel; returns the line number it lands on."""
    path = os.path.join(src, rel)
    with open(path, encoding='utf-8') as f:
        lines = f.readlines()
    last = max(i for i, text in enumerate(lines) if text.startswith('#include'))
    lines.insert(last + 1, line + '\n')
    with open(path, 'w', encoding='utf-8') as f:
        f.writelines(lines)
    return last + 2


def add_link(links, target, dep):
    with open(links, encoding='utf-8') as f:
        rows = [row.rstrip('\n').split('\t') for row in f]
    for row in rows:
        if row[0] == target:
            row[3] = ';'.join(filter(None, [row[3], dep]))
            break
    else:
        raise AssertionError(f'{target} is not in the link graph')
    with open(links, 'w', encoding='utf-8') as f:
        f.writelines('\t'.join(row) + '\n' for row in rows)


# Each case changes the copy (src folder, link graph file) and returns the lines the check must
# print; an empty list means the check must pass.
def unchanged(src, links):
    return []


def upward_include(src, links):
    n = add_include(src, 'page/page.h', '#include "app/cli.h"')
    return [f'src/page/page.h:{n}: includes "app/cli.h": page may not include app, '
            'a module of a higher layer (src/layers.txt)']


def upward_include_in_angle_brackets(src, links):
    n = add_include(src, 'render/markdown.cc', '#include <server/server.h>')
    return [f'src/render/markdown.cc:{n}: includes "server/server.h": render may not include '
            'server, a module of a higher layer (src/layers.txt)']


def include_within_a_layer(src, links):
    n = add_include(src, 'views/views.cc', '#include "api/handlers.h"')
    return [f'src/views/views.cc:{n}: includes "api/handlers.h": views may not include api, '
            'a module of the same layer (src/layers.txt)']


def downward_include(src, links):
    add_include(src, 'views/views.cc', '#include "hystra/hystra.h"')
    return []


def test_program_includes_anything(src, links):
    add_include(src, 'page/page_test.cc', '#include "app/cli.h"')
    return []


def module_missing_from_layer_file(src, links):
    os.mkdir(os.path.join(src, 'unlisted'))
    with open(os.path.join(src, 'unlisted', 'unlisted.h'), 'w', encoding='utf-8') as f:
        f.write('#pragma once\n#include "page/page.h"\n')
    return ['src/unlisted: a module that is not in src/layers.txt']


def upward_link(src, links):
    add_link(links, 'velto_hystra', 'velto_page')
    return ['link: velto_hystra (hystra) links velto_page (page), a module of a higher layer '
            '(src/layers.txt)',
            'link: the link graph has a cycle: velto_hystra -> velto_page -> velto_hystra']


def link_cycle_within_a_module(src, links):
    add_link(links, 'velto_sanitize', 'velto_render')
    return ['link: the link graph has a cycle: velto_render -> velto_sanitize -> velto_render']


CASES = [
    # (case, why)
    (unchanged, 'the tree as it is keeps to its layers'),
    (upward_include, 'the fault the check exists for: a low module reaching up to app'),
    (upward_include_in_angle_brackets, 'the include form must not matter'),
    (include_within_a_layer, 'modules of one layer are independent of each other'),
    (downward_include, 'a new include of a lower layer is allowed: no false alarm'),
    (test_program_includes_anything, 'tests sit on top, like app'),
    (module_missing_from_layer_file, 'a new folder must be given its layer'),
    (upward_link, 'CMake link graph: a library linking a higher layer (and the cycle it makes)'),
    (link_cycle_within_a_module, 'two libraries of one module linking each other'),
]


class CheckLayersTest(unittest.TestCase):
    def test_cases(self):
        for case, why in CASES:
            with self.subTest(case=case.__name__, why=why), tempfile.TemporaryDirectory() as tmp:
                src = os.path.join(tmp, 'src')
                shutil.copytree(os.path.join(REPO, 'src'), src)
                links = os.path.join(tmp, 'link_graph.txt')
                shutil.copyfile(LINKS, links)
                expected = case(src, links)
                run = subprocess.run(
                    [sys.executable, os.path.join(REPO, 'tools', 'check_layers.py'),
                     '--root', tmp, '--links', links],
                    capture_output=True, text=True, timeout=60)
                if expected:
                    self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                    self.assertEqual(run.stdout.splitlines(), expected)
                else:
                    self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                    # The link graph was read: some links were checked.
                    self.assertRegex(run.stdout, r'^layers: ok \(.*, [1-9]\d* links between')

    def test_dot_has_a_row_per_layer_only_downward_arrows_and_is_committed(self):
        run = subprocess.run(
            [sys.executable, os.path.join(REPO, 'tools', 'check_layers.py'), '--root', REPO,
             '--dot'], capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        rows = [line for line in run.stdout.splitlines() if 'rank=same' in line]
        with open(os.path.join(REPO, 'src', 'layers.txt'), encoding='utf-8') as f:
            layer_lines = [line for line in f if line.strip() and not line.startswith('#')]
        self.assertEqual(len(rows), len(layer_lines))
        self.assertIn('"base";', rows[0])
        self.assertIn('"app";', rows[-1])
        layer = {}
        for i, row in enumerate(rows):
            for name in row.split('"')[1::2]:
                layer[name] = i
        arrows = [line.strip().rstrip(';').split(' -> ') for line in run.stdout.splitlines()
                  if line.startswith('  "') and ' -> ' in line]
        self.assertIn(['"app"', '"server"'], arrows)
        for a, c in arrows:
            self.assertGreater(layer[a.strip('"')], layer[c.strip('"')], (a, c))
        # The committed picture is drawn from this graph: it must not fall behind the tree.
        with open(os.path.join(REPO, 'docs', 'architecture.dot'), encoding='utf-8') as f:
            self.assertEqual(f.read(), run.stdout,
                             'docs/architecture.dot is out of date: run `make docs`')


if __name__ == '__main__':
    REPO, LINKS = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
