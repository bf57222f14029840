// Cross-site writes in a real browser: a page of another site (served by this test on
// http://localhost:<port>, another site than the wiki on http://127.0.0.1:<port>) tries what a
// hostile page would: edit a page with a text/plain form, erase one with an image, lock one with
// a no-cors fetch, use up a self-destructing page with an image. None of it may change a page;
// the raw text stays readable from there, and a click on a link there still opens a
// self-destructing page (the user's own navigation).
//
//   node tests/browser/cross_site.mjs <path of velto>
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { once } from 'node:events';
import { launchBrowser, startVelto, viewport } from './harness.mjs';

const [veltoPath] = process.argv.slice(2);
if (!veltoPath) {
  console.error('usage: node cross_site.mjs <velto>');
  process.exit(2);
}

let velto;
let browser;
let other; // the other site's server
let otherBase;

async function api(url, body) {
  const res = await fetch(velto.base + url, {
    method: 'POST',
    body: JSON.stringify(body),
  });
  return res.json();
}

// A browser context that names itself as a person's Chrome: headless Chromium says
// HeadlessChrome, which the server takes for a link-preview robot.
async function personContext() {
  const probe = await browser.newContext();
  const page = await probe.newPage();
  const agent = await page.evaluate(() => navigator.userAgent);
  await probe.close();
  return browser.newContext({ viewport, userAgent: agent.replace('HeadlessChrome/', 'Chrome/') });
}

async function raw(name) {
  return (await fetch(`${velto.base}/${name}/raw`)).text();
}

// The other site's page: each attempt reports when it is over into window.over.
function hostilePage(wiki) {
  const form = JSON.stringify({ page: 'Victim', new_text: 'defaced by another site', pad: '' })
    .slice(0, -2); // the form appends "=" and the value, which close the JSON
  return `<!DOCTYPE html><html><head><meta charset="utf-8"><title>elsewhere</title></head><body>
<iframe name="sink" onload="window.over.push('form')"></iframe>
<form id="f" method="POST" action="${wiki}/update" enctype="text/plain" target="sink">
<input type="hidden" name='${form.replace(/'/g, '&#39;')}' value='"}'></form>
<a id="link" href="${wiki}/Primed2/view">a link to a page of the wiki</a>
<script>
window.over = [];
window.readRaw = fetch('${wiki}/Victim/raw').then((r) => r.text());
const img = (id, src) => {
  const i = new Image();
  i.onload = i.onerror = () => window.over.push(id);
  i.src = src;
};
img('erase', '${wiki}/Other/erase');
img('primed', '${wiki}/Primed/view');
fetch('${wiki}/lock', { method: 'POST', mode: 'no-cors',
  body: JSON.stringify({ page: 'Lockme', passphrase: 'theirs' }) })
  .then(() => window.over.push('lock'), () => window.over.push('lock'));
addEventListener('load', () => document.getElementById('f').submit());
</script></body></html>`;
}

before(async () => {
  velto = await startVelto(veltoPath);
  other = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(hostilePage(velto.base));
  });
  other.listen(0, '127.0.0.1');
  await once(other, 'listening');
  otherBase = `http://localhost:${other.address().port}`;
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (other) other.close();
  if (velto) await velto.stop();
});

test('a page of another site changes no page of the wiki; reading and links still work', async () => {
  for (const [page, text] of [['Victim', 'original'], ['Other', 'still here'],
    ['Lockme', 'open'], ['Primed', 'for one reader'], ['Primed2', 'for the one who clicks']]) {
    assert.equal((await api('/update', { page, new_text: text })).message, 'Saved');
  }
  assert.equal((await api('/prime', { page: 'Primed' })).message, 'Primed');
  assert.equal((await api('/prime', { page: 'Primed2' })).message, 'Primed');

  const context = await personContext();
  const page = await context.newPage();
  const refused = [];
  page.on('response', (r) => {
    if (r.url().startsWith(velto.base) && r.status() === 403) refused.push(new URL(r.url()).pathname);
  });
  await page.goto(`${otherBase}/`, { waitUntil: 'load' });
  await page.waitForFunction(() => window.over.length === 4, null, { timeout: 15000 });
  assert.equal(await page.evaluate(() => window.readRaw), 'original',
    'the raw text is readable from another site (its CORS headers)');
  assert.equal(await raw('Victim'), 'original', 'the text/plain form edited nothing');
  assert.equal(await raw('Other'), 'still here', 'the image erased nothing');
  const lockme = await api('/relinquish', { page: 'Lockme' });
  assert.equal(lockme.locked, false, 'the no-cors fetch locked nothing');
  const primed = await api('/exists', { page: 'Primed' });
  assert.equal(primed.exists, true, 'the image did not use up the self-destructing page');
  assert.deepEqual(refused.sort(), ['/Other/erase', '/Primed/view', '/lock', '/update'],
    'each attempt reached the wiki and was refused');

  // The user's own click on a link of the other site opens the page, which then goes.
  await Promise.all([page.waitForURL(`${velto.base}/Primed2/view`), page.click('#link')]);
  assert.match(await page.content(), /This page has self-destructed/);
  assert.match(await page.content(), /for the one who clicks/);
  assert.equal(await raw('Primed2'), '', 'gone after the one view');
  await context.close();
});

test('the wiki\'s own pages still save from the browser', async () => {
  const context = await personContext();
  const page = await context.newPage();
  await page.goto(`${velto.base}/Own/edit`, { waitUntil: 'load' });
  const saved = page.waitForResponse((r) => r.url().endsWith('/update'));
  await page.keyboard.type('typed here');
  const reply = await saved;
  assert.equal(reply.status(), 200);
  assert.equal(await raw('Own'), 'typed here');
  await context.close();
});
