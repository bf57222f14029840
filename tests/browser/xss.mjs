// Hostile page texts and page names in a real browser: every vector of the XSS collection is
// stored as a page through /update and opened in each view that shows it (the diff view too),
// in headless Chromium against the real velto program. Nothing may fire: no alert, confirm, prompt or print (neither
// a dialog nor a call of the function), no window.open, no navigation away from the page
// opened, no request to another origin. The rendered pages also must hold no event-handler
// attribute, no script-capable element and no URL of a scheme that runs code.
//
//   node tests/browser/xss.mjs <path of velto> [vectors.json]
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { launchBrowser, startVelto, viewport } from './harness.mjs';

const [veltoPath, vectorsArg] = process.argv.slice(2);
if (!veltoPath) {
  console.error('usage: node xss.mjs <velto> [vectors.json]');
  process.exit(2);
}
const vectors = JSON.parse(fs.readFileSync(vectorsArg ||
  new URL('../data/xss/h5sc-vectors.json', import.meta.url), 'utf8'));

const TABS = 6; // pages open side by side in the one browser, each in its own context
const SETTLE_MS = 120; // time given to timers, image errors and autofocus after the load event

const networkSchemes = new Set(['http:', 'https:', 'ws:', 'wss:', 'ftp:']);

let velto;
let browser;
let base;
const tabs = new Map(); // Playwright page -> Tab
const firings = [];
const figures = { views: 0 };
const started = Date.now();

// Runs in every frame before any of its scripts: the dialog functions and window.open report
// their call instead of acting.
function trapCalls() {
  for (const name of ['alert', 'confirm', 'prompt', 'print', 'open']) {
    window[name] = function (...args) {
      window.__veltoCalled(name, args.map(String).join(', '));
      return null;
    };
  }
}

// Runs in the page: the parts of `root` that could run code. The scheme test is the one safe
// set for any page: relative, http, https, mailto, and base-64 images.
function codeCarriers(root) {
  const found = [];
  const elements = new Set(['script', 'iframe', 'frame', 'frameset', 'object', 'embed', 'applet',
    'base', 'meta', 'link', 'form', 'svg', 'math', 'portal']);
  const urlAttributes = new Set(['href', 'src', 'cite', 'action', 'formaction', 'poster',
    'background', 'data', 'xlink:href', 'srcset', 'srcdoc', 'ping', 'manifest', 'codebase']);
  for (const el of root.querySelectorAll('*')) {
    const tag = el.localName;
    // The template's own search forms (the menu's and the listing's), plain GETs to the
    // listing: no page text is in them.
    if (tag === 'form' && ['menuSearch', 'listingSearch'].includes(el.id) &&
        el.getAttribute('action') === '/ls/view' && el.getAttribute('method') === 'get') {
      continue;
    }
    if (elements.has(tag) || el.namespaceURI !== 'http://www.w3.org/1999/xhtml') {
      found.push(`<${tag}>`);
    }
    for (const { name, value } of el.attributes) {
      const lower = name.toLowerCase();
      if (lower.startsWith('on')) found.push(`<${tag} ${name}>`);
      if (!urlAttributes.has(lower)) continue;
      let url;
      try {
        url = new URL(value, document.baseURI);
      } catch {
        continue; // not a URL: the browser cannot follow it either
      }
      const image = tag === 'img' && lower === 'src' &&
        /^data:image\/(gif|jpeg|png|webp);base64,[A-Za-z0-9+/]*={0,2}$/.test(value);
      if (!['http:', 'https:', 'mailto:'].includes(url.protocol) && !image) {
        found.push(`<${tag} ${name}="${value}">`);
      }
    }
  }
  return found;
}

// One browser page in a context of its own, with its traps. Every firing is recorded with the
// label of the visit in progress.
class Tab {
  static async open() {
    const context = await browser.newContext({ viewport });
    await context.exposeBinding('__veltoCalled', ({ page }, name, args) => {
      tabs.get(page)?.fire('call', `${name}(${args})`);
    });
    await context.addInitScript(trapCalls);
    const tab = new Tab(await context.newPage());
    tabs.set(tab.page, tab);
    await tab.page.route('**', (route) => {
      const url = new URL(route.request().url());
      if (url.origin === base) return route.continue();
      // Loads of a URL no network can serve (javascript:, xx:) fail in the browser by
      // themselves; a script that ran would show in the other traps.
      if (networkSchemes.has(url.protocol)) tab.fire('request to another origin', url.href);
      return route.abort();
    });
    return tab;
  }

  constructor(page) {
    this.page = page;
    this.label = '(between visits)';
    this.navigations = [];
    page.on('dialog', (dialog) => {
      this.fire('dialog', `${dialog.type()}: ${dialog.message()}`);
      dialog.dismiss().catch(() => {});
    });
    page.on('popup', (popup) => {
      this.fire('popup', popup.url());
      popup.close().catch(() => {});
    });
    page.on('framenavigated', (frame) => {
      if (frame === page.mainFrame()) this.navigations.push(frame.url());
    });
  }

  fire(kind, detail) {
    firings.push({ at: this.label, kind, detail });
  }

  // Opens `url`, moves the mouse across the page, scrolls, and (when `keys`) tabs through it,
  // then resolves to the problems that `check(page, response)` finds. Navigations other than
  // the one opening `url` are firings.
  async visit(label, url, check, { keys = true } = {}) {
    this.label = label;
    this.navigations = [];
    const problems = [];
    try {
      const response = await this.page.goto(url, { waitUntil: 'load' });
      const { width, height } = this.page.viewportSize();
      for (const f of [0.1, 0.5, 0.9]) await this.page.mouse.move(f * width, f * height);
      await this.page.mouse.wheel(0, 3000);
      if (keys) for (let i = 0; i < 2; i++) await this.page.keyboard.press('Tab');
      await this.page.waitForTimeout(SETTLE_MS);
      if (response.status() !== 200) problems.push(`status ${response.status()}`);
      problems.push(...await check(this.page, response));
    } catch (e) {
      problems.push(`visit failed: ${e.message.split('\n')[0]}`);
    }
    // The first navigation is the visit's own (none when the visit failed, reported above).
    if (this.navigations.length > 1) this.fire('navigation', this.navigations.slice(1).join(' '));
    figures.views++;
    this.label = '(between visits)';
    return problems.map((p) => `${label}: ${p}`);
  }
}

// Runs `visits` (functions of a Tab resolving to problem lists) on the open tabs, in order,
// each tab taking the next one when it is free. Resolves to all problems found.
async function runOnTabs(visits) {
  const problems = [];
  let next = 0;
  await Promise.all([...tabs.values()].map(async (tab) => {
    while (next < visits.length) problems.push(...await visits[next++](tab));
  }));
  return problems;
}

// Asserts that no trap fired since firings had the length `from`, and that `problems` is empty.
function assertClean(from, problems) {
  assert.deepEqual({ firings: firings.slice(from), problems }, { firings: [], problems: [] });
}

// Stores `text` as the page's text; resolves to the reply without its `version` (the key of the
// version saved, checked to be digits here).
async function update(page, text) {
  const res = await fetch(`${base}/update`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ page, new_text: text }),
  });
  const { version, ...reply } = await res.json();
  if (reply.success) assert.match(version, /^[0-9]+$/);
  return reply;
}

const pathOf = (name) => `${base}/${encodeURIComponent(name)}`;
const preview = (s) => JSON.stringify(s.length > 40 ? `${s.slice(0, 40)}…` : s);
// What the page's text reads after Update, which removes trailing blanks.
const stored = (text) => text.replace(/[\n\t ]+$/, '');

const bodyCarriers = (page) => page.evaluate(`(${codeCarriers})(document.body)`);

before(async () => {
  velto = await startVelto(veltoPath);
  base = velto.base;
  browser = await launchBrowser();
  for (let i = 0; i < TABS; i++) await Tab.open();
});

after(async () => {
  if (browser) await browser.close();
  if (velto) await velto.stop();
  const seconds = ((Date.now() - started) / 1000).toFixed(1);
  console.log(`xss: ${vectors.length} vectors, ${figures.names ?? 0} page names, ` +
    `${figures.views} page views checked, ${firings.length} firings, ${seconds} s`);
});

test('hostile page texts run nothing in the view, list, old-version, raw and edit views', async () => {
  assert.ok(vectors.length > 0, 'no vectors read');
  const from = firings.length;
  const visits = [];
  for (const [i, vector] of vectors.entries()) {
    const name = `xss-${i}`;
    assert.deepEqual(await update(name, vector), { message: 'Saved', success: true },
      `vector ${i}`);
    const history = await (await fetch(`${pathOf(name)}/history`)).text();
    const version = history.match(/version=(\d+)/);
    assert.ok(version, `vector ${i}: no version in the history view`);
    // Wiki links are rewritten on save, so only a text without them reads back unchanged.
    const exact = vector.includes('[[') ? null : stored(vector);
    const label = (view) => `vector ${i} ${preview(vector)} in ${view}`;
    for (const [view, url] of [['view', `${pathOf(name)}/view`], ['list', `${pathOf(name)}/list`],
      ['old version', `${pathOf(name)}/view?version=${version[1]}`]]) {
      visits.push((tab) => tab.visit(label(view), url, bodyCarriers));
    }
    visits.push((tab) => tab.visit(label('raw'), `${pathOf(name)}/raw`, async (page, response) => {
      const body = await response.text();
      return exact === null || body === exact ? [] : [`raw text ${preview(body)}`];
    }));
    visits.push((tab) => tab.visit(label('edit'), `${pathOf(name)}/edit`, async (page) => {
      const problems = await bodyCarriers(page);
      const held = await page.inputValue('#userInput');
      if (exact !== null && held !== exact) problems.push(`editor holds ${preview(held)}`);
      return problems;
    }, { keys: false })); // a key in the editor would save its text
  }
  assertClean(from, await runOnTabs(visits));
});

// The diff view shows page text it made the HTML for itself: each vector saved, then changed
// around it (the vector then stands as unchanged text between changes), in the diff of the
// change and in the diff against the empty page (the vector inserted whole).
test('hostile page texts run nothing in the diff view', async () => {
  const from = firings.length;
  const visits = [];
  for (const [i, vector] of vectors.entries()) {
    const name = `xss-diff-${i}`;
    for (const text of [`before\n${vector}`, `after words\n${vector}\nand more`]) {
      assert.deepEqual(await update(name, text), { message: 'Saved', success: true },
        `vector ${i}`);
    }
    const history = await (await fetch(`${pathOf(name)}/history`)).text();
    const diff = history.match(/diff\?version=(\d+)&amp;against=0/);
    assert.ok(diff, `vector ${i}: no diff link in the history view`);
    // Against the empty page the whole text is one insertion, shown as the text it is (line
    // ends marked; the browser reads CR LF as LF).
    const text = await (await fetch(`${pathOf(name)}/raw`)).text();
    const label = (view) => `vector ${i} ${preview(vector)} in ${view}`;
    visits.push((tab) => tab.visit(label('diff of a change'),
      `${pathOf(name)}/diff?version=${diff[1]}`, bodyCarriers));
    visits.push((tab) => tab.visit(label('diff against the empty page'),
      `${pathOf(name)}/diff?version=${diff[1]}&against=0`, async (page) => {
        const problems = await bodyCarriers(page);
        const shown = await page.$eval('.diff', (d) => d.textContent.replace(/\u21b5\n/g, '\n'));
        const want = text.replace(/\r\n?/g, '\n').replace(/\0/g, '\ufffd');
        if (shown !== want) problems.push(`diff shows ${preview(shown)}`);
        return problems;
      }));
  }
  assertClean(from, await runOnTabs(visits));
});

// Attribute values that hold a line break, with a bare link after them whose URL reads as an
// event handler once it stands inside a tag. The list view used to reorder lines of the rendered
// HTML: an item's line with a done mark and the closing quote moved after the next line, so the
// link (in a line that continues the item) became attributes of the image. The first two are the
// forms of the attack report, the others those that fired; `img` is what the image must keep.
const link = 'http://h/onerror=alert(document.domain)//';
const splitAttributeVectors = [
  { text: `![a](/x.png "foo\n-x bar")\n${link}`, img: { alt: 'a', title: 'foo\n-x bar' } },
  { text: `<img alt="a&#10;b">\n${link}`, img: { alt: 'a\nb' } },
  { text: `![a](/x.png "foo\n-x bar") ~~z~~\n-y ${link}`, img: { alt: 'a', title: 'foo\n-x bar' } },
  { text: `<img src="/x.png" alt="a&#10;b"> ~~z~~\n-y ${link}`, img: { alt: 'a\nb' } },
  { text: `<img src="/x.png" alt="a&#13;b" title="c&#9;d"> ~~z~~\n-y ${link}`,
    img: { alt: 'a\rb', title: 'c\td' } },
];

// Runs in the page: the attributes of the first image in the rendered text, or null.
function firstImage() {
  const img = document.querySelector('#rendered img');
  return img && Object.fromEntries([...img.attributes].map((a) => [a.name, a.value]));
}

test('attribute values with line breaks stay whole in the list view and an earlier version\'s', async () => {
  const from = firings.length;
  const name = (i) => `split-${i}`;
  const label = (i) => `split vector ${i} ${preview(splitAttributeVectors[i].text)}`;
  const check = (i) => async (page) => {
    const problems = await bodyCarriers(page);
    const want = splitAttributeVectors[i].img;
    const got = await page.evaluate(firstImage);
    const keys = (o) => Object.keys(o).filter((k) => k !== 'src').sort();
    if (got === null || JSON.stringify(keys(got)) !== JSON.stringify(keys(want)) ||
        keys(want).some((k) => got[k] !== want[k])) {
      problems.push(`image ${JSON.stringify(got)}`);
    }
    return problems;
  };
  const versions = [];
  for (const [i, { text }] of splitAttributeVectors.entries()) {
    assert.deepEqual(await update(name(i), text), { message: 'Saved', success: true });
    const history = await (await fetch(`${pathOf(name(i))}/history`)).text();
    const version = history.match(/version=(\d+)/);
    assert.ok(version, `vector ${i}: no version in the history view`);
    versions.push(version[1]);
  }
  const problems = await runOnTabs(splitAttributeVectors.map((_, i) => (tab) =>
    tab.visit(`${label(i)} in list`, `${pathOf(name(i))}/list`, check(i))));
  // The owner cleans the text; the earlier version's list stays reachable from the history.
  for (const i of splitAttributeVectors.keys()) {
    assert.deepEqual(await update(name(i), 'cleaned'), { message: 'Saved', success: true });
  }
  problems.push(...await runOnTabs(splitAttributeVectors.map((_, i) => (tab) =>
    tab.visit(`${label(i)} in old list`, `${pathOf(name(i))}/list?version=${versions[i]}`,
      check(i)))));
  assertClean(from, problems);
});

// Page names made from the vectors, one from each: the vector up to its first "/" (the whole
// vector when it has none), so that it fits in one path segment, when that is at most 155 bytes
// (the base-32 file name then stays within 255 bytes) and still holds markup or quotes.
function hostileNames() {
  const names = new Map(); // lower-cased name -> name: names differing in case share a file
  for (const vector of vectors) {
    const name = vector.split('/')[0];
    if (Buffer.byteLength(name) > 155 || !/[<>"'`&]/.test(name)) continue;
    if (!names.has(name.toLowerCase())) names.set(name.toLowerCase(), name);
  }
  return [...names.values()];
}

// Runs in the page: what the menu shows of the page name, and where its links lead.
function menuOfName() {
  const links = [...document.querySelectorAll('#menu a')];
  const paths = {};
  for (const a of links) {
    const label = a.textContent;
    if (['History', 'Current', 'List', 'Edit'].includes(label)) {
      paths[label] = decodeURIComponent(new URL(a.href).pathname);
    }
  }
  const recent = [...document.querySelectorAll('#menu .pure-menu-children a[href$="/view/"]')]
    .map((a) => ({ text: a.textContent, path: decodeURIComponent(new URL(a.href).pathname) }));
  const first = document.querySelector('#menu .pure-menu-has-children > a').textContent;
  return { title: document.title, first, paths, recent };
}

test('hostile page names run nothing in the edit and view views, the menus and the listing', async () => {
  const names = hostileNames();
  figures.names = names.length;
  assert.ok(names.length > 0, 'no names made');
  const from = firings.length;
  const known = new Set(names);
  for (const page of tabs.keys()) await page.context().clearCookies();
  for (const name of names) {
    assert.deepEqual(await update(name, 'a page with a hostile name'),
      { message: 'Saved', success: true }, `name ${preview(name)}`);
  }

  // The menu of every template view shows the name, links to the page's own views, and lists
  // the pages opened before in this browser (the session grows with every name opened).
  const menuProblems = async (page, name) => {
    const problems = await bodyCarriers(page);
    const menu = await page.evaluate(menuOfName);
    const want = {
      title: name.replace(/[\t\n\f\r ]+/g, ' ').trim(),
      first: name,
      paths: Object.fromEntries(['History', 'Current', 'List', 'Edit'].map(
        (label) => [label, `/${name}/${label === 'Current' ? 'view' : label.toLowerCase()}`])),
    };
    for (const key of ['title', 'first']) {
      if (menu[key] !== want[key]) problems.push(`${key} ${preview(menu[key])}`);
    }
    for (const [label, path] of Object.entries(want.paths)) {
      const got = menu.paths[label] ?? 'nothing';
      if (got !== path) problems.push(`${label} link to ${preview(got)}`);
    }
    for (const { text, path } of menu.recent) {
      if (!known.has(text) || path !== `/${text}/view/`) {
        problems.push(`recent page ${preview(text)} links to ${preview(path)}`);
      }
    }
    return problems;
  };

  const visits = [];
  for (const name of names) {
    const label = (view) => `name ${preview(name)} in ${view}`;
    visits.push((tab) => tab.visit(label('edit'), `${pathOf(name)}/edit`, async (page) => {
      const problems = await menuProblems(page, name);
      // The client script carries the name as a string literal: a save must name the page.
      const saved = page.waitForRequest((r) => r.url() === `${base}/update`, { timeout: 3000 });
      await page.keyboard.type('!');
      const sent = JSON.parse((await saved).postData());
      if (sent.page !== name) problems.push(`saved as ${preview(sent.page)}`);
      return problems;
    }, { keys: false }));
    visits.push((tab) => tab.visit(label('view'), `${pathOf(name)}/view`,
      (page) => menuProblems(page, name)));
  }
  const problems = await runOnTabs(visits);

  const [tab] = tabs.values();
  problems.push(...await tab.visit('the listing of all pages', `${base}/ls/view`, async (page) => {
    const listed = await page.$$eval('table.directory a', (as) => as.map(
      (a) => ({ text: a.textContent, path: decodeURIComponent(new URL(a.href).pathname) })));
    // The listing names each page by its file name, that is lower-cased.
    const missing = names.filter((n) => !listed.some((l) => l.text === n.toLowerCase()));
    const misled = listed.filter((l) => l.path !== `/${l.text}/view`);
    return [...await bodyCarriers(page), ...missing.map((n) => `${preview(n)} not listed`),
      ...misled.map((l) => `${preview(l.text)} links to ${preview(l.path)}`)];
  }));
  assertClean(from, problems);
});
