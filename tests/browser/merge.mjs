// Several editors of one page in a real browser: two pages of one headless Chromium (each in a
// context of its own, so that both are in front and their timers run) against the real velto
// program. Nothing typed in either is lost: saves merge, an idle editor picks up the other's
// change without moving the caret, the selection or the view, a page left right after a key
// still saves, and an editor of a page that was erased meanwhile does not bring its text back.
//
//   node tests/browser/merge.mjs <path of velto>
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { jsonRequest, launchBrowser, rawText, startVelto, viewport } from './harness.mjs';

const [veltoPath] = process.argv.slice(2);
if (!veltoPath) {
  console.error('usage: node merge.mjs <velto>');
  process.exit(2);
}

let velto;
let browser;
let base;
let dataDir;
const contexts = [];

before(async () => {
  velto = await startVelto(veltoPath);
  ({ base, dataDir } = velto);
  browser = await launchBrowser();
});

after(async () => {
  for (const c of contexts) await c.close();
  if (browser) await browser.close();
  if (velto) await velto.stop();
});

const api = (method, url, body) => jsonRequest(base, method, url, body);
const raw = (name) => rawText(base, name);

// The page file of `name` (its file name is the base-32 form of the lower-cased name).
function fileOf(name) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  const bytes = Buffer.from(name.toLowerCase(), 'utf8');
  let bits = 0;
  let value = 0;
  let out = '';
  for (const b of bytes) {
    value = (value << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += alphabet[(value >>> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += alphabet[(value << (5 - bits)) & 31];
  while (out.length % 8 !== 0) out += '=';
  return path.join(dataDir, `${out}.json`);
}

// Opens the editor of `name` in a new browser context (a window of its own). A headless
// browser names itself HeadlessChrome, which the server takes for a robot: the editors stand
// in for a person's browser.
async function openEditor(name) {
  const context = await browser.newContext({ viewport });
  contexts.push(context);
  const page = await context.newPage();
  const agent = await page.evaluate(() => navigator.userAgent);
  await context.setExtraHTTPHeaders({ 'User-Agent': agent.replace('HeadlessChrome/', 'Chrome/') });
  await page.goto(`${base}/${encodeURIComponent(name)}/edit`, { waitUntil: 'load' });
  return page;
}

const value = (page) => page.inputValue('#userInput');

// Puts the caret at the end of line `line` (counting from 0) of the editor.
async function caretAtEndOfLine(page, line) {
  await page.evaluate((n) => {
    const el = document.getElementById('userInput');
    const lines = el.value.split('\n');
    let at = 0;
    for (let i = 0; i <= n; i++) at += lines[i].length + (i < n ? 1 : 0);
    el.focus();
    el.setSelectionRange(at, at);
  }, line);
}

// Waits until `check(text)` holds for the editor's text; fails after `ms`.
async function waitForText(page, check, ms, why) {
  const deadline = Date.now() + ms;
  for (;;) {
    const text = await value(page);
    if (check(text)) return text;
    if (Date.now() > deadline) assert.fail(`${why}: the editor shows ${JSON.stringify(text)}`);
    await page.waitForTimeout(50);
  }
}

const lines = (n, word) => Array.from({ length: n }, (_, i) => `${word} ${i}`).join('\n');

test('two editors typing in different lines at the same time both end with both lines', async () => {
  await api('POST', '/update', { page: 'duet', new_text: lines(6, 'line') });
  const [a, b] = [await openEditor('duet'), await openEditor('duet')];
  await caretAtEndOfLine(a, 1);
  await caretAtEndOfLine(b, 4);
  // Both type at once, a key every 40 ms, with pauses that let their saves go out meanwhile.
  const typeIn = async (page, words) => {
    for (const w of words) {
      await page.keyboard.type(` ${w}`, { delay: 40 });
      await page.waitForTimeout(600);
    }
  };
  const wordsA = ['alpha', 'beta', 'gamma'];
  const wordsB = ['uno', 'dos', 'tres'];
  await Promise.all([typeIn(a, wordsA), typeIn(b, wordsB)]);
  const want = ['line 0', 'line 1 alpha beta gamma', 'line 2', 'line 3', 'line 4 uno dos tres',
    'line 5'].join('\n');
  for (const [page, who] of [[a, 'first editor'], [b, 'second editor']]) {
    await waitForText(page, (t) => t === want, 5000, who);
  }
  assert.equal(await raw('duet'), want);
  // A merge says so.
  const notices = await Promise.all([a, b].map((p) => p.textContent('#editorNotice')));
  assert.ok(notices.some((n) => /merged|saved/.test(n)), JSON.stringify(notices));
});

test('the same line changed in both editors keeps both forms and says there is a conflict', async () => {
  await api('POST', '/update', { page: 'clash', new_text: 'first\nthe line\nlast' });
  const [a, b] = [await openEditor('clash'), await openEditor('clash')];
  await caretAtEndOfLine(a, 1);
  await caretAtEndOfLine(b, 1);
  await a.keyboard.type(' from a');
  await a.waitForFunction(() => document.getElementById('saveEditButton').textContent === 'Saved');
  await b.keyboard.type(' from b');
  await b.waitForFunction(
    () => document.getElementById('saveEditButton').textContent === 'Merged with a conflict');
  const text = await value(b);
  assert.match(text, /^first\n<<<<<<< .*\nthe line from a\n======= .*\nthe line from b\n>>>>>>> .*\nlast$/);
  assert.equal(await raw('clash'), text);
  assert.match(await b.textContent('#editorNotice'), /both forms/);
  assert.equal(await b.isVisible('#editorNotice'), true);
  // The other editor, idle, picks the conflict up.
  await waitForText(a, (t) => t === text, 5000, 'first editor');
});

test('an idle editor picks up the other change with the caret, selection and view on the same characters', async () => {
  const text = lines(300, 'row');
  await api('POST', '/update', { page: 'idle', new_text: text });
  const page = await openEditor('idle');
  // A selection in row 150, the view scrolled to row 140.
  const before = await page.evaluate(() => {
    const el = document.getElementById('userInput');
    const at = el.value.indexOf('row 150');
    el.focus();
    el.setSelectionRange(at + 4, at + 7, 'backward');
    const lineHeight = el.scrollHeight / el.value.split('\n').length;
    el.scrollTop = Math.round(140 * lineHeight);
    return { scrollTop: el.scrollTop, lineHeight };
  });
  const added = lines(5, 'new');
  await api('POST', '/update', { page: 'idle', new_text: `${added}\n${text}` });
  await waitForText(page, (t) => t.startsWith('new 0'), 4000, 'idle editor');
  const after = await page.evaluate(() => {
    const el = document.getElementById('userInput');
    return {
      selected: el.value.substring(el.selectionStart, el.selectionEnd),
      direction: el.selectionDirection,
      before: el.value.substring(el.selectionStart - 4, el.selectionStart),
      scrollTop: el.scrollTop,
      focused: document.activeElement === el,
    };
  });
  assert.deepEqual(
    { selected: after.selected, direction: after.direction, before: after.before, focused: after.focused },
    { selected: '150', direction: 'backward', before: 'row ', focused: true });
  const moved = after.scrollTop - before.scrollTop;
  assert.ok(Math.abs(moved - 5 * before.lineHeight) <= 2,
    `the view moved ${moved} px for five lines of ${before.lineHeight} px`);
  assert.match(await page.textContent('#editorNotice'), /saved/);
  // Its next save starts from the new version: nothing of the other change is undone.
  await page.keyboard.type('X');
  await page.waitForFunction(() => document.getElementById('saveEditButton').textContent === 'Saved');
  assert.equal(await raw('idle'), `${added}\n${text.replace('row 150', 'row X')}`);
});

test('a key pressed and the page left 100 ms later: the text is saved', async () => {
  for (const leave of ['goto', 'close']) {
    const name = `leaving-${leave}`;
    await api('POST', '/update', { page: name, new_text: 'before' });
    const page = await openEditor(name);
    await caretAtEndOfLine(page, 0);
    await page.keyboard.type('!');
    await page.waitForTimeout(100);
    if (leave === 'goto') {
      await page.goto(`${base}/elsewhere/view`);
    } else {
      await page.close({ runBeforeUnload: false });
    }
    const deadline = Date.now() + 3000;
    while ((await raw(name)) !== 'before!' && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(await raw(name), 'before!', leave);
  }
});

test('typing while a save is on its way is kept when the reply brings a merged text', async () => {
  await api('POST', '/update', { page: 'inflight', new_text: 'one\ntwo\nthree' });
  const page = await openEditor('inflight');
  // The first save is held back until the other change and more typing have happened.
  let release;
  const held = new Promise((r) => { release = r; });
  let first = true;
  await page.route('**/update', async (route) => {
    if (first) {
      first = false;
      await held;
    }
    await route.continue();
  });
  await caretAtEndOfLine(page, 2);
  await page.keyboard.type(' 3');
  await page.waitForTimeout(700);  // the save of " 3" is on its way, held
  await api('POST', '/update', { page: 'inflight', new_text: 'ONE\ntwo\nthree' });
  await page.keyboard.type(' drei');
  release();
  await waitForText(page, (t) => t === 'ONE\ntwo\nthree 3 drei', 5000, 'editor');
  const deadline = Date.now() + 3000;
  while ((await raw('inflight')) !== 'ONE\ntwo\nthree 3 drei' && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.equal(await raw('inflight'), 'ONE\ntwo\nthree 3 drei');
});

test('an editor of a page that self-destructed meanwhile does not bring the text back', async () => {
  await api('POST', '/update', { page: 'secret', new_text: 'the secret' });
  const page = await openEditor('secret');
  // Someone primes the page and reads it: it is gone.
  await api('POST', '/prime', { page: 'secret' });
  const reader = await openEditor('secret');
  assert.match(await reader.textContent('#rendered'), /self-destructed/);
  assert.equal(fs.existsSync(fileOf('secret')), false);
  // The first editor saves: refused, nothing written, its text stays and it says so.
  await caretAtEndOfLine(page, 0);
  await page.keyboard.type(' kept');
  await page.waitForFunction(() => document.getElementById('saveEditButton').textContent ===
    'Page changed meanwhile: reload');
  assert.equal(await page.getAttribute('#saveEditButton', 'class'), 'failure');
  assert.equal(await value(page), 'the secret kept');
  assert.match(await page.textContent('#editorNotice'), /not saved/);
  await page.waitForTimeout(3500);  // neither a later look nor leaving writes it
  await page.close({ runBeforeUnload: false });
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(fs.existsSync(fileOf('secret')), false);
  // An idle editor of an erased page says so too.
  await api('POST', '/update', { page: 'quiet', new_text: 'quiet text' });
  const idle = await openEditor('quiet');
  await api('POST', '/prime', { page: 'quiet' });
  await api('POST', '/relinquish', { page: 'quiet' });
  await idle.waitForFunction(() => /erased/.test(document.getElementById('editorNotice').textContent),
    null, { timeout: 5000 });
  assert.equal(await value(idle), 'quiet text');
  assert.equal(fs.existsSync(fileOf('quiet')), false);
});

test('an idle editor of a primed page that another edit changed does not erase it by looking', async () => {
  await api('POST', '/update', { page: 'primed-idle', new_text: 'for the reader' });
  const idle = await openEditor('primed-idle');
  await api('POST', '/prime', { page: 'primed-idle' });
  await api('POST', '/update', { page: 'primed-idle', new_text: 'for the reader, edited' });
  // Its look for changes (every 3 s) finds the new version and tells, without fetching it.
  await idle.waitForFunction(() => /erases itself/.test(document.getElementById('editorNotice').textContent),
    null, { timeout: 5000 });
  assert.equal(await value(idle), 'for the reader');
  assert.equal(fs.existsSync(fileOf('primed-idle')), true);
  // The reader it was primed for still gets it, once.
  const reader = await openEditor('primed-idle');
  assert.match(await reader.textContent('#rendered'), /self-destructed[\s\S]*for the reader, edited/);
  assert.equal(fs.existsSync(fileOf('primed-idle')), false);
});
