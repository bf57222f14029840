// The page and its script in a real browser: Debian's Chromium, headless, driven by
// playwright-core, against the real velto program on a free loopback port with a temporary
// data folder.
//
//   node tests/browser/run.mjs <path of velto> [folder for screenshots]
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { jsonRequest, launchChromium, rawText, startVelto } from './harness.mjs';

const [veltoPath, screensArg] = process.argv.slice(2);
if (!veltoPath) {
  console.error('usage: node run.mjs <velto> [screenshot folder]');
  process.exit(2);
}
const screens = screensArg || path.join(os.tmpdir(), 'velto-screens');

let velto;
let browser;
let base;
let dataDir;
let context;

// Runs before any page script: records every request the page sends and the time of each key
// release, and every state (text and class) the status span passes through.
function instrument() {
  window.__sent = [];
  window.__states = [];
  const open = XMLHttpRequest.prototype.open;
  const send = XMLHttpRequest.prototype.send;
  XMLHttpRequest.prototype.open = function (method, url) {
    this.__method = method;
    this.__url = url;
    return open.apply(this, arguments);
  };
  XMLHttpRequest.prototype.send = function (body) {
    window.__sent.push({ method: this.__method, url: this.__url, body, at: Date.now() });
    return send.apply(this, arguments);
  };
  document.addEventListener('keyup', () => { window.__lastKeyup = Date.now(); }, true);
  document.addEventListener('DOMContentLoaded', () => {
    const span = document.getElementById('saveEditButton');
    if (!span) return;
    const record = () => {
      const state = { text: span.textContent, cls: span.className };
      const last = window.__states[window.__states.length - 1];
      if (!last || last.text !== state.text || last.cls !== state.cls) window.__states.push(state);
    };
    record();
    new MutationObserver(record).observe(span, {
      attributes: true, childList: true, characterData: true, subtree: true,
    });
  });
}

const api = (method, url, body) => jsonRequest(base, method, url, body);
const raw = (name) => rawText(base, name);

// Opens a page in a new tab, with no session cookie (so the View menu lists no earlier pages).
async function open(name, command = '/edit') {
  await context.clearCookies();
  const page = await context.newPage();
  await page.goto(`${base}/${encodeURIComponent(name)}${command}`, { waitUntil: 'load' });
  // The editor's autofocus may take effect after the load event: keys pressed before it go to
  // the document, so a test that types waits for it (a page without an editor does not wait).
  await page.waitForFunction(() => {
    const editor = document.getElementById('userInput');
    return editor === null || editor.readOnly || document.activeElement === editor;
  }, null, { timeout: 2000 }).catch(() => {});
  return page;
}

// Answers the next dialog with `respond` and resolves to what it asked.
function nextDialog(page, respond) {
  return new Promise((resolve) => {
    page.once('dialog', async (dialog) => {
      const asked = { type: dialog.type(), message: dialog.message(), value: dialog.defaultValue() };
      await respond(dialog);
      resolve(asked);
    });
  });
}

const sent = (page, url) =>
  page.evaluate((u) => window.__sent.filter((s) => s.url.split('?')[0] === u), url);
const states = (page) => page.evaluate(() => window.__states);
const status = (page) =>
  page.evaluate(() => {
    const span = document.getElementById('saveEditButton');
    return { text: span.textContent, cls: span.className };
  });

async function waitForStatus(page, text) {
  await page.waitForFunction(
    (t) => document.getElementById('saveEditButton').textContent === t, text);
  return status(page);
}

// Answers the page's passphrase dialog once it is open: types `passphrase` into its masked field
// and presses Enter, or presses Escape when `passphrase` is null. Resolves to what it asked.
async function answerPassphrase(page, passphrase) {
  await page.waitForSelector('#passphraseDialog[open]');
  const asked = {
    message: await page.textContent('#passphraseQuestion'),
    type: await page.getAttribute('#passphraseInput', 'type'),
    value: await page.inputValue('#passphraseInput'),
    focused: await page.evaluate(() => document.activeElement.id),
  };
  if (passphrase === null) {
    await page.keyboard.press('Escape');
  } else {
    await page.keyboard.type(passphrase);
    await page.keyboard.press('Enter');
  }
  return asked;
}
const passphraseAsked = (message) =>
  ({ message, type: 'password', value: '', focused: 'passphraseInput' });

// Opens the page-name drop-down (it opens on hover) and clicks one of its entries.
async function menuEntry(page, selector) {
  await page.hover('#menu .pure-menu-has-children > a >> nth=0');
  await page.click(selector);
}

// The menu's link labels in order (the status span's text included).
const menuLabels = (page) =>
  page.$$eval('#menu a.pure-menu-link', (links) => links.map((a) => a.textContent));

before(async () => {
  fs.mkdirSync(screens, { recursive: true });
  velto = await startVelto(veltoPath);
  ({ base, dataDir } = velto);
  browser = await launchChromium();
  context = browser.context;
  await context.addInitScript(instrument);
});

after(async () => {
  if (browser) await browser.close();
  if (velto) await velto.stop();
});

test('typing three letters quickly sends one save with all three, 500 ms after the last key', async () => {
  const page = await open('typing');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'userInput',
    'the editor has the focus on load');
  assert.deepEqual(await status(page), { text: 'Edit', cls: '' });
  const saved = page.waitForResponse((r) => r.url().endsWith('/update'));
  await page.keyboard.type('abc', { delay: 120 });
  assert.deepEqual(await status(page), { text: 'Editing', cls: '' });
  await saved;
  assert.deepEqual(await waitForStatus(page, 'Saved'), { text: 'Saved', cls: 'success' });
  await page.waitForTimeout(700); // a second save would have been sent by now
  const updates = await sent(page, '/update');
  assert.equal(updates.length, 1, JSON.stringify(updates));
  assert.equal(updates[0].method, 'POST');
  // The key of the version the text started from goes with it: 0 for a page without a file.
  assert.equal(updates[0].body, '{"new_text":"abc","page":"typing","base":"0"}');
  const waited = updates[0].at - (await page.evaluate(() => window.__lastKeyup));
  assert.ok(waited >= 490, `sent ${waited} ms after the last key release`);
  assert.deepEqual(await states(page), [
    { text: 'Edit', cls: '' },
    { text: 'Editing', cls: '' },
    { text: 'Saving', cls: '' },
    { text: 'Saved', cls: 'success' },
  ]);
  assert.equal(await page.evaluate(() => getComputedStyle(
    document.getElementById('saveEditButton')).color), 'rgb(92, 184, 92)');
  assert.equal(await raw('typing'), 'abc');
  await page.screenshot({ path: path.join(screens, 'edit.png') });
  await page.close();
});

test('a refused save and a failed request show in red', async () => {
  const page = await open('refused');
  // Another client marks the page encrypted while this one edits it.
  await api('POST', '/update', { page: 'refused', new_text: 'x', is_encrypted: true });
  await page.keyboard.type('y');
  assert.deepEqual(await waitForStatus(page, 'Encrypted, must decrypt first'),
    { text: 'Encrypted, must decrypt first', cls: 'failure' });
  assert.equal(await page.evaluate(() => getComputedStyle(
    document.getElementById('saveEditButton')).color), 'rgb(217, 83, 79)');

  await page.route('**/update', (route) => route.abort());
  await page.keyboard.type('z');
  assert.deepEqual(await waitForStatus(page, 'error'), { text: 'error', cls: 'failure' });
  assert.equal(await page.inputValue('#userInput'), 'yz', 'the editor keeps its text');
  await page.close();
});

test('lock, a cancelled prompt, a wrong and the right passphrase', async () => {
  await api('POST', '/update', { page: 'locker', new_text: 'guarded' });
  const page = await open('locker');

  await menuEntry(page, '#lockPage');
  assert.deepEqual(await answerPassphrase(page, null),
    passphraseAsked('Please enter a passphrase to lock'));
  await page.waitForTimeout(100);
  assert.equal((await sent(page, '/lock')).length, 0, 'a cancelled prompt sends nothing');
  assert.deepEqual(await status(page), { text: 'Edit', cls: '' });
  assert.equal(await page.isVisible('#passphraseDialog'), false);

  await menuEntry(page, '#lockPage');
  await Promise.all([page.waitForURL('**/locker/view'), answerPassphrase(page, 'sesame')]);
  assert.deepEqual(await menuLabels(page), ['locker', 'New', 'Source', 'View', 'Current', 'Unlock', '']);
  assert.equal(await page.textContent('#rendered p'), 'guarded');
  assert.match(await page.textContent('#pageState'), /^This page is locked/);

  await page.click('#lockPage');
  assert.equal((await answerPassphrase(page, 'open')).message, 'Please enter a passphrase to lock');
  assert.deepEqual(await waitForStatus(page, "Can't unlock"), { text: "Can't unlock", cls: 'failure' });
  const unlocking = (await states(page)).map((s) => s.text);
  assert.deepEqual(unlocking, ['', 'Unlocking', "Can't unlock"]);

  await page.click('#lockPage');
  await Promise.all([page.waitForURL('**/locker/edit'), answerPassphrase(page, 'sesame')]);
  assert.equal(await page.inputValue('#userInput'), 'guarded');
  assert.ok((await menuLabels(page)).includes('Lock'));
  await page.close();
});

test('encrypt and decrypt with a passphrase', async () => {
  await api('POST', '/update', { page: 'vault', new_text: 'the plan' });
  const page = await open('vault');
  // A second passphrase that differs refuses: nothing is sent, the text stays as it is.
  await menuEntry(page, '#encryptPage');
  assert.deepEqual(await answerPassphrase(page, 'k3y'), passphraseAsked(
    'Please enter a passphrase. Note: Encrypting will remove all previous history.'));
  assert.deepEqual(await answerPassphrase(page, 'k3x'),
    passphraseAsked('Please enter the passphrase again'));
  assert.deepEqual(await waitForStatus(page, 'Passphrases do not match'),
    { text: 'Passphrases do not match', cls: 'failure' });
  assert.equal((await sent(page, '/encrypt')).length, 0);
  assert.equal(await raw('vault'), 'the plan');
  // Escape at the second question cancels too.
  await menuEntry(page, '#encryptPage');
  await answerPassphrase(page, 'k3y');
  await answerPassphrase(page, null);
  await page.waitForTimeout(100);
  assert.equal((await sent(page, '/encrypt')).length, 0);

  await menuEntry(page, '#encryptPage');
  await answerPassphrase(page, 'k3y');
  await Promise.all([page.waitForURL('**/vault/view'), answerPassphrase(page, 'k3y')]);
  assert.deepEqual(await menuLabels(page), ['vault', 'New', 'Source', 'View', 'Current', 'Decrypt', '']);
  assert.match(await raw('vault'), /^[0-9a-f]+$/, 'the stored text is sealed');

  assert.match(await page.textContent('#pageState'), /^This page is encrypted/);
  await page.click('#encryptPage');
  // Decrypting asks once.
  await Promise.all([page.waitForURL('**/vault/edit'), answerPassphrase(page, 'k3y')]);
  assert.equal(await page.inputValue('#userInput'), 'the plan');
  await page.close();
});

test('self-destruct: primed, then the notice once, then an empty page', async () => {
  await api('POST', '/update', { page: 'boom', new_text: 'last words' });
  const page = await open('boom');
  const asked = nextDialog(page, (d) => d.accept());
  await menuEntry(page, '#selfDestructPage');
  assert.deepEqual(await asked, {
    type: 'confirm',
    message: 'This will erase the page the next time it is opened, are you sure you want to do that?',
    value: '',
  });
  assert.deepEqual(await waitForStatus(page, 'Primed'), { text: 'Primed', cls: 'success' });
  assert.equal(new URL(page.url()).pathname, '/boom/edit', 'the page stays where it is');
  assert.deepEqual((await sent(page, '/prime')).map((s) => s.body), ['{"page":"boom"}']);

  await page.reload();
  const notice = await page.textContent('#rendered');
  assert.match(notice, /This page has self-destructed\. You can not return to it\./);
  assert.match(notice, /last words/);
  await page.reload();
  assert.equal(await page.inputValue('#userInput'), '');
  await page.close();
});

test('erase asks first and leads to the empty editor', async () => {
  await api('POST', '/update', { page: 'gone', new_text: 'soon gone' });
  const page = await open('gone');
  const asked = nextDialog(page, (d) => d.dismiss());
  await menuEntry(page, '#erasePage');
  assert.equal((await asked).message, 'Are you sure you want to erase?');
  assert.equal(await raw('gone'), 'soon gone', 'cancel erases nothing');
  nextDialog(page, (d) => d.accept());
  // The editor is already at /gone/edit: wait for the navigation itself, not for the URL.
  await Promise.all([page.waitForNavigation(), menuEntry(page, '#erasePage')]);
  assert.equal(new URL(page.url()).pathname, '/gone/edit');
  assert.equal(await page.inputValue('#userInput'), '');
  assert.equal(await raw('gone'), '');
  await page.close();
});

test('list view: a click toggles an item, Clear done removes done items', async () => {
  await api('POST', '/update', { page: 'shop', new_text: 'eggs\nmilk\nbread' });
  const page = await open('shop', '/list');
  assert.deepEqual(await menuLabels(page),
    ['shop', 'New', 'Source', 'Encrypt', 'Lock', 'History', 'Self-destruct', 'Erase', 'View',
      'Current', 'Clear done', 'Edit']);
  assert.equal(await page.$eval('span.deletable', (s) => getComputedStyle(s).cursor), 'pointer');
  await page.screenshot({ path: path.join(screens, 'list.png') });

  await Promise.all([page.waitForNavigation(), page.click('span.deletable[id="1"]')]);
  const toggles = await page.evaluate(() => performance.getEntriesByType('navigation')[0].type);
  assert.equal(toggles, 'reload');
  assert.equal(await raw('shop'), '~~eggs~~\nmilk\nbread');
  assert.equal(await page.textContent('#rendered del'), 'eggs');

  const asked = nextDialog(page, (d) => d.accept());
  // The list is already at /shop/list: wait for the navigation after the reply, not the URL.
  await Promise.all([page.waitForNavigation(), page.click('#clearOld')]);
  assert.equal(new URL(page.url()).pathname, '/shop/list');
  assert.equal((await asked).message,
    'This will erase all cleared list items, are you sure you want to do that? (Versions will stay in history).');
  assert.equal(await raw('shop'), 'milk\nbread');
  await page.close();
});

test('history links open the old versions', async () => {
  // A page file with three edits 100 s apart (the page-file layout, written directly).
  const t0 = 1700000000n * 1000000000n;
  const t1 = t0 + 100n * 1000000000n;
  const t2 = t1 + 100n * 1000000000n;
  const record = {
    Name: 'hist',
    Text: {
      CurrentText: '# Third',
      Diffs: { [t0]: '+# First', [t1]: '=2\t-5\t+Second', [t2]: '=2\t-6\t+Third' },
    },
    Meta: '',
    RenderedPage: '<h1>Third</h1>\n',
    IsLocked: false,
    PassphraseToUnlock: '',
    IsEncrypted: false,
    IsPrimedForSelfDestruct: false,
  };
  fs.writeFileSync(path.join(dataDir, 'NBUXG5A=.json'), JSON.stringify(record, null, 1));
  const page = await open('hist', '/history');
  const hrefs = await page.$$eval('#rendered li a', (as) => as.map((a) => a.getAttribute('href')));
  assert.deepEqual(hrefs, [
    `/hist/view?version=${t2}`, `/hist/list?version=${t2}`, `/hist/raw?version=${t2}`,
    `/hist/diff?version=${t2}&against=${t1}`,
    `/hist/view?version=${t1}`, `/hist/list?version=${t1}`, `/hist/raw?version=${t1}`,
    `/hist/diff?version=${t1}&against=0`,
  ]);
  await Promise.all([page.waitForURL(`**/hist/view?version=${t1}`),
    page.click(`a[href="/hist/view?version=${t1}"]`)]);
  assert.equal(await page.textContent('#rendered h1'), 'Second');
  await page.goBack();
  await Promise.all([page.waitForURL(`**/hist/raw?version=${t1}`),
    page.click(`a[href="/hist/raw?version=${t1}"]`)]);
  assert.equal(await page.textContent('body'), '# Second');
  await page.close();
});

// Writes the page file of `name` with these versions ([key in Unix nanoseconds, text], oldest
// first), each stored as the page-file delta from the version before (a common start and end
// kept, the middle replaced).
function writeHistory(name, versions) {
  const allowed = /[A-Za-z0-9 \-._~!'();/?:@&=+$,#*]/;
  const insert = (text) => [...Buffer.from(text, 'utf8')].map((b) => {
    const c = String.fromCharCode(b);
    return b < 0x80 && allowed.test(c) ? c : `%${b.toString(16).toUpperCase().padStart(2, '0')}`;
  }).join('');
  const delta = (before, after) => {
    const a = [...before];
    const b = [...after];
    let p = 0;
    while (p < a.length && p < b.length && a[p] === b[p]) p++;
    let s = 0;
    while (s < a.length - p && s < b.length - p && a[a.length - 1 - s] === b[b.length - 1 - s]) s++;
    const ops = [];
    if (p) ops.push(`=${p}`);
    if (a.length - p - s) ops.push(`-${a.length - p - s}`);
    if (b.length - p - s) ops.push(`+${insert(b.slice(p, b.length - s).join(''))}`);
    if (s) ops.push(`=${s}`);
    return ops.join('\t');
  };
  const Diffs = {};
  let before = '';
  for (const [key, text] of versions) {
    Diffs[key] = delta(before, text);
    before = text;
  }
  const record = {
    Name: name,
    Text: { CurrentText: before, Diffs },
    Meta: '',
    RenderedPage: '',
    IsLocked: false,
    PassphraseToUnlock: '',
    IsEncrypted: false,
    IsPrimedForSelfDestruct: false,
  };
  // The file name: base 32 (RFC 4648, padded) of the lower-cased name, then ".json".
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  const bytes = [...Buffer.from(name.toLowerCase(), 'utf8')];
  let bits = '';
  for (const b of bytes) bits += b.toString(2).padStart(8, '0');
  let file = '';
  for (let i = 0; i < bits.length; i += 5) file += alphabet[parseInt(bits.slice(i, i + 5).padEnd(5, '0'), 2)];
  while (file.length % 8) file += '=';
  fs.writeFileSync(path.join(dataDir, `${file}.json`), JSON.stringify(record));
}

test('a diff page shows what a version changed, and restore brings an earlier version back', async () => {
  // Three edits 100 s apart: the history lists the last two (a first edit only when alone).
  const t0 = 1700000000n * 1000000000n;
  const t1 = t0 + 100n * 1000000000n;
  const t2 = t1 + 100n * 1000000000n;
  const unchanged = Array.from({ length: 12 }, (_, i) => `Line ${i + 1} stays.`).join('\n');
  const first = `# Plan\n\nWe meet on Monday at the old hall.\n${unchanged}\nBring <cake> & tea.`;
  const second = `# Plan\n\nWe meet on Friday at the hall.\n${unchanged}\nBring <cake> & tea.\nAll welcome.`;
  writeHistory('cmp', [[t0, '# Plan'], [t1, first], [t2, second]]);

  const page = await open('cmp', '/history');
  await Promise.all([page.waitForURL(`**/cmp/diff?version=${t2}&against=${t1}`),
    page.click(`a[href="/cmp/diff?version=${t2}&against=${t1}"]`)]);
  assert.equal(await page.textContent('#rendered h1'), 'Changes');
  assert.deepEqual(await page.$$eval('.diff del', (els) => els.map((e) => e.textContent)),
    ['Monday', 'old ']);
  assert.deepEqual(await page.$$eval('.diff ins', (els) => els.map((e) => e.textContent)),
    ['Friday', '↵\nAll welcome.']);
  assert.equal(await page.textContent('.diff .fold'), '6 unchanged lines');
  assert.match(await page.textContent('.diff'), /Bring <cake> & tea\./);
  const colours = await page.$eval('.diff', (d) => ({
    ins: getComputedStyle(d.querySelector('ins')).backgroundColor,
    del: getComputedStyle(d.querySelector('del')).backgroundColor,
    struck: getComputedStyle(d.querySelector('del')).textDecorationLine,
  }));
  assert.deepEqual(colours, { ins: 'rgb(212, 247, 220)', del: 'rgb(251, 221, 224)', struck: 'line-through' });
  await page.screenshot({ path: path.join(screens, 'diff.png') });

  // The earlier version, from the diff's link: its banner, then Restore.
  await Promise.all([page.waitForURL(`**/cmp/view?version=${t1}`),
    page.click(`#rendered a[href="/cmp/view?version=${t1}"]`)]);
  assert.match(await page.textContent('#versionBanner'),
    /^This is the version of \w{3} \w{3} \d+ \d\d:\d\d:\d\d \S+ 2023\. Current version/);
  assert.equal(await page.getAttribute('#versionBanner a >> nth=0', 'href'), '/cmp/view');
  // Someone saves meanwhile: the restore replaces the version the banner's page was made from,
  // so their change (a line on top) is merged with it.
  assert.equal((await api('POST', '/update', { page: 'cmp', new_text: `Note.\n${second}` })).message,
    'Saved');
  const restoring = page.waitForRequest((r) => r.url().endsWith('/update'));
  await Promise.all([page.waitForURL('**/cmp/view'), page.click('#restoreVersion')]);
  assert.equal((await restoring).postData(),
    JSON.stringify({ new_text: first, page: 'cmp', base: `${t2}` }));
  assert.equal(await raw('cmp'), `Note.\n${first}`);
  assert.equal(await page.$('#versionBanner'), null);
  assert.equal(await page.textContent('#rendered h1'), 'Plan');
  await page.close();
});

test('Tab inserts a tab in place of the selection and keeps the focus', async () => {
  const page = await open('tabs');
  await page.keyboard.type('a-b');
  await page.evaluate(() => document.getElementById('userInput').setSelectionRange(1, 2));
  await page.keyboard.press('Tab');
  await page.keyboard.type('c');
  assert.equal(await page.inputValue('#userInput'), 'a\tcb');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'userInput');
  await page.close();
});

test('the oulipo switch saves the text without its letter e', async () => {
  const page = await open('oulipo');
  await page.evaluate(() => { window.oulipo = true; });
  const saved = page.waitForResponse((r) => r.url().endsWith('/update'));
  await page.keyboard.type('see me');
  await saved;
  assert.equal((await sent(page, '/update'))[0].body,
    '{"new_text":"s m","page":"oulipo","base":"0"}');
  assert.equal(await page.inputValue('#userInput'), 's m');
  await page.close();
});

test('the view colours code blocks and runs nothing from a hostile text', async () => {
  const vectors = JSON.parse(fs.readFileSync(
    new URL('../data/xss/h5sc-vectors.json', import.meta.url), 'utf8'));
  const text = '# Notes\n\n```js\nvar x = 1;\n```\n\n' + vectors.join('\n\n');
  await api('POST', '/update', { page: 'viewed', new_text: text });
  const page = await open('viewed', '/view');
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
  await page.waitForTimeout(300);
  assert.equal(await page.$eval('pre code', (c) => c.classList.contains('hljs')), true);
  assert.equal(await page.textContent('#rendered h1'), 'Notes');
  assert.deepEqual(dialogs, []);
  await page.screenshot({ path: path.join(screens, 'view.png') });
  await page.close();
});

test('a page whose name holds quotes, angle brackets and spaces works end to end', async () => {
  const name = `Q "a" 'b' <img src=x onerror=alert(1)> & c`;
  const page = await open(name);
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
  assert.equal(await page.title(), name);
  assert.equal(await page.textContent('#menu .pure-menu-has-children > a >> nth=0'), name);
  const saved = page.waitForResponse((r) => r.url().endsWith('/update'));
  await page.keyboard.type('hi');
  await saved;
  assert.equal(await waitForStatus(page, 'Saved').then((s) => s.cls), 'success');
  assert.equal((await sent(page, '/update'))[0].body,
    JSON.stringify({ new_text: 'hi', page: name, base: '0' }));
  assert.equal(await raw(name), 'hi');

  await page.hover('#menu .pure-menu-has-children > a >> nth=1');
  await Promise.all([page.waitForNavigation(), page.click('text=Current')]);
  assert.equal(decodeURIComponent(new URL(page.url()).pathname), `/${name}/view`);
  assert.equal(await page.textContent('#rendered p'), 'hi');

  await Promise.all([page.waitForNavigation(), page.click('#menu >> text=List')]);
  assert.equal(decodeURIComponent(new URL(page.url()).pathname), `/${name}/list`);
  await Promise.all([page.waitForNavigation(), page.click('span.deletable[id="1"]')]);
  assert.equal(await raw(name), '~~hi~~');
  assert.deepEqual(dialogs, []);
  await page.close();
});

// Where an element is in the window, and whether all of it is inside the window.
const placeOf = (page, selector) =>
  page.$eval(selector, (el) => {
    const r = el.getBoundingClientRect();
    return {
      left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width,
      inside: r.width > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth &&
        r.bottom <= innerHeight,
    };
  });

test('on a phone the menu wraps: the save status stays in view, editor and view fill the width', async () => {
  const name = 'a rather long page name';
  await api('POST', '/update', { page: name, new_text: '# Plans\n\n' + 'word '.repeat(80) });
  await api('POST', '/update', { page: 'phone-locked', new_text: 'read only' });
  await api('POST', '/lock', { page: 'phone-locked', passphrase: 'p' });
  for (const width of [320, 390]) {
    const why = `${width} px`;
    const page = await open(name);
    await page.setViewportSize({ width, height: 700 });
    const saved = page.waitForResponse((r) => r.url().endsWith('/update'));
    await page.keyboard.type('x');
    await saved;
    await waitForStatus(page, 'Saved');
    assert.equal((await placeOf(page, '#saveEditButton')).inside, true, why);
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), width,
      `${why}: nothing sticks out sideways`);
    const menu = await placeOf(page, '#menu');
    const editor = await placeOf(page, '#userInput');
    assert.equal(editor.width, width, `${why}: the editor fills the width`);
    assert.ok(editor.top >= menu.bottom - 1, `${why}: the editor starts below the menu`);
    await page.screenshot({ path: path.join(screens, `phone-${width}-edit.png`) });

    await page.goto(`${base}/${encodeURIComponent(name)}/view`);
    assert.equal((await placeOf(page, '#saveEditButton')).inside, true, why);
    assert.equal((await placeOf(page, '#rendered')).width, width, `${why}: the view fills the width`);
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), width, why);

    await page.goto(`${base}/phone-locked/view`);
    await page.evaluate(() => { document.getElementById('saveEditButton').textContent = "Can't unlock"; });
    assert.equal((await placeOf(page, '#saveEditButton')).inside, true, `${why}: locked page`);
    assert.equal((await placeOf(page, '#lockPage')).inside, true, `${why}: Unlock`);
    await page.screenshot({ path: path.join(screens, `phone-${width}-locked.png`) });
    await page.close();
  }
});

test('keyboard: Tab reaches every menu entry, drop-downs open on focus and close on Escape', async () => {
  await api('POST', '/update', { page: 'walk', new_text: 'walk' });
  await open('earlier', '/view');  // a name for the View drop-down's recent pages
  const page = await context.newPage();
  await page.goto(`${base}/earlier/view`);
  await page.goto(`${base}/walk/view`);
  const labels = await menuLabels(page);
  assert.deepEqual(labels, ['walk', 'New', 'Source', 'Encrypt', 'Lock', 'History', 'Self-destruct',
    'Erase', 'View', 'Current', 'earlier', 'List', 'Edit']);
  const reached = [];
  for (let i = 0; i < labels.length; i++) {
    await page.keyboard.press('Tab');
    const focused = await page.evaluate(() => {
      const el = document.activeElement;
      const r = el.getBoundingClientRect();
      return {
        text: el.textContent,
        shown: r.width > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth,
      };
    });
    assert.equal(focused.shown, true, `${focused.text} is shown while it has the focus`);
    reached.push(focused.text);
  }
  assert.deepEqual(reached, labels);

  // Back to Lock with Shift+Tab (through the other drop-down): Enter opens the passphrase
  // dialog, Escape closes it with nothing sent.
  for (let i = 0; i < 8; i++) await page.keyboard.press('Shift+Tab');
  assert.equal((await placeOf(page, '#lockPage')).inside, true, 'shown while it has the focus');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'lockPage');
  await page.keyboard.press('Enter');
  assert.equal((await answerPassphrase(page, null)).message, 'Please enter a passphrase to lock');
  assert.equal((await sent(page, '/lock')).length, 0);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'lockPage',
    'the focus is back where it was');
  // Escape closes the drop-down and leaves the focus on its header; Down opens it again.
  assert.equal(await page.isVisible('#selfDestructPage'), true);
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#selfDestructPage'), false);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'walk');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'New');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'View',
    'a closed drop-down is passed over');
  await page.close();
});

test('keyboard: in the editor Escape then Tab moves on, and the page says so', async () => {
  const page = await open('keys');
  assert.equal(await page.getAttribute('#userInput', 'aria-label'), 'Text of the page');
  const help = await page.textContent('#editorHelp');
  assert.match(help, /Tab inserts a tab/);
  assert.match(help, /Escape, then Tab/);
  assert.equal(await page.getAttribute('#userInput', 'aria-describedby'), 'editorHelp');
  await page.keyboard.type('a');
  await page.keyboard.press('Tab');
  assert.equal(await page.inputValue('#userInput'), 'a\t', 'Tab alone still inserts a tab');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Tab');
  assert.equal(await page.inputValue('#userInput'), 'a\t');
  assert.notEqual(await page.evaluate(() => document.activeElement.id), 'userInput');
  // Back in the editor, Tab inserts a tab again.
  await page.focus('#userInput');
  await page.keyboard.press('Escape');
  await page.keyboard.type('b');
  await page.keyboard.press('Tab');
  assert.equal(await page.inputValue('#userInput'), 'a\tb\t', 'another key in between undoes Escape');
  await page.close();
});

test('keyboard: list items take the focus and toggle with Enter or Space', async () => {
  await api('POST', '/update', { page: 'keylist', new_text: 'one\ntwo\nthree' });
  const page = await open('keylist', '/list');
  assert.equal(await page.getAttribute('span.deletable[id="1"]', 'tabindex'), '0');
  await page.focus('span.deletable[id="1"]');
  await Promise.all([page.waitForNavigation(), page.keyboard.press('Enter')]);
  assert.equal(await raw('keylist'), '~~one~~\ntwo\nthree');
  await page.focus('span.deletable[id="1"]');  // "two" is first now
  await Promise.all([page.waitForNavigation(), page.keyboard.press(' ')]);
  assert.equal(await raw('keylist'), '~~one~~\n~~two~~\nthree');
  await page.close();
});

test('axe-core finds no serious or critical problem on the edit, view, list, history and listing views', async () => {
  const require = createRequire(import.meta.url);
  const axePath = require.resolve('axe-core/axe.min.js');
  await api('POST', '/update', { page: 'axe', new_text: '# Title\n\n- eggs\n- ~~milk~~\n\n[[other]]' });
  await api('POST', '/update', { page: 'axe', new_text: '# Title\n\n- eggs' });
  await api('POST', '/update', { page: 'axe-locked', new_text: 'locked text' });
  await api('POST', '/lock', { page: 'axe-locked', passphrase: 'p' });
  await api('POST', '/update', { page: 'axe-sealed', new_text: 'sealed text' });
  await api('POST', '/encrypt', { page: 'axe-sealed', passphrase: 'p' });
  // The diff of the last version, and an earlier version with its banner (version 1 is before
  // the first edit: the first version; a text without headings, whose anchors in an earlier
  // version's rendering are a matter of their own).
  await api('POST', '/update', { page: 'axe-old', new_text: 'First words, [[other]].' });
  await api('POST', '/update', { page: 'axe-old', new_text: 'Second words.' });
  const history = await (await fetch(`${base}/axe/history`)).text();
  const diff = history.match(/\/axe\/diff\?version=\d+&amp;against=\d+/)[0].replace('&amp;', '&');
  const views = ['/axe/edit', '/axe/view', '/axe/list', '/axe/history', '/ls/view',
    '/axe-locked/view', '/axe-sealed/view', diff, '/axe-old/view?version=1'];
  const found = [];
  for (const target of views) {
    const page = await context.newPage();
    await page.goto(base + target, { waitUntil: 'load' });
    await page.addScriptTag({ path: axePath });
    const violations = await page.evaluate(async () =>
      (await window.axe.run(document, { resultTypes: ['violations'] })).violations);
    for (const v of violations) {
      if (v.impact === 'serious' || v.impact === 'critical') {
        found.push(`${target}: ${v.id} (${v.impact}) at ${v.nodes.map((n) => n.target).join(', ')}`);
      }
    }
    await page.close();
  }
  assert.deepEqual(found, []);
});

test('wiki links open the page they name: blanks, slashes and "//host" stay one page here', async () => {
  const names = ['Shopping list', 'a/b', '//evil.invalid/x', '50% (off)'];
  for (const name of names) await api('POST', '/update', { page: name, new_text: `page ${name}` });
  await api('POST', '/update', { page: 'a', new_text: 'page a, not a/b' });
  await api('POST', '/update', { page: 'links', new_text: names.map((n) => `[[${n}]]`).join(' ') });
  const page = await open('links', '/view');
  const origin = new URL(base).origin;
  for (const name of names) {
    await Promise.all([page.waitForNavigation(), page.click(`#rendered a >> text="${name}"`)]);
    const url = new URL(page.url());
    assert.equal(url.origin, origin, name);
    assert.equal(decodeURIComponent(url.pathname), `/${name}/view`, name);
    assert.equal(await page.title(), name);
    assert.equal(await page.textContent('#rendered p'), `page ${name}`);
    await page.goBack();
  }
  await page.close();
});
