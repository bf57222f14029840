// The search box in a real browser (Debian's Chromium, headless, via playwright-core) against
// the real velto program: typed into the menu of a page view and sent with Enter, it opens the
// listing's search; the results link to their pages and mark the words; the listing's own form
// searches again; "Linked from:" leads to the linking page.
//
//   node tests/browser/search.mjs <path of velto>
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium, startVelto } from './harness.mjs';

const [veltoPath] = process.argv.slice(2);
if (!veltoPath) {
  console.error('usage: node search.mjs <velto>');
  process.exit(2);
}

let velto;
let browser;
let base;

async function save(page, text) {
  const res = await fetch(`${base}/update`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ page, new_text: text }),
  });
  const reply = await res.json();
  assert.deepEqual([reply.message, reply.success], ['Saved', true]);
}

// Resolves once a search for `q` finds `names` (changes are indexed off the request path).
async function indexed(q, names) {
  const deadline = Date.now() + 20000;
  for (;;) {
    const res = await fetch(`${base}/search`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ q }),
    });
    const reply = await res.json();
    const found = (reply.results || []).map((r) => r.page);
    if (JSON.stringify(found) === JSON.stringify(names)) return;
    if (Date.now() > deadline) assert.fail(`${q}: found ${JSON.stringify(reply)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

before(async () => {
  velto = await startVelto(veltoPath);
  base = velto.base;
  browser = await launchChromium();
  await save('Fox', 'The quick brown fox jumps over the lazy dog & runs.');
  await save('Den', 'Where the fox sleeps: [[Fox]]');
  await save('Other', 'Nothing about foxes here.');
  await indexed('"brown fox"', ['Fox']);
  await indexed('sleeps', ['Den']);
});

after(async () => {
  if (browser) await browser.close();
  if (velto) await velto.stop();
});

test('the menu\'s search box opens the results, which link to the pages', async () => {
  const page = await browser.context.newPage();
  await page.goto(`${base}/Other/view`);
  const box = page.locator('#menuSearch input[name=q]');
  assert.equal(await box.getAttribute('aria-label'), 'Search the pages');
  await box.fill('"brown fox" runs');
  await Promise.all([page.waitForNavigation(), box.press('Enter')]);
  assert.equal(new URL(page.url()).pathname, '/ls/view');
  assert.equal(new URL(page.url()).searchParams.get('q'), '"brown fox" runs');
  assert.equal(await page.textContent('.search-message'), '1 found');
  const results = page.locator('.search-results li');
  assert.equal(await results.count(), 1);
  assert.equal(await results.locator('a').textContent(), 'Fox');
  assert.deepEqual(await results.locator('mark').allTextContents(), ['brown', 'fox', 'runs']);
  assert.equal(await results.locator('p').textContent(),
    'The quick brown fox jumps over the lazy dog & runs.');
  // Both boxes hold the query, ready to be changed.
  assert.equal(await box.inputValue(), '"brown fox" runs');
  assert.equal(await page.inputValue('#listingSearch input[name=q]'), '"brown fox" runs');
  await Promise.all([page.waitForNavigation(), results.locator('a').click()]);
  assert.equal(new URL(page.url()).pathname, '/Fox/view');
  await page.close();
});

test('the listing\'s form searches again; an empty search shows the listing', async () => {
  const page = await browser.context.newPage();
  await page.goto(`${base}/ls/view`);
  assert.equal(await page.locator('table.directory').count(), 1);
  await page.fill('#listingSearch input[name=q]', 'fox*');
  await Promise.all([page.waitForNavigation(), page.click('#listingSearch button')]);
  assert.equal(await page.textContent('.search-message'), '3 found');
  assert.deepEqual(await page.locator('.search-results li > a').allTextContents(),
    ['Fox', 'Den', 'Other']);
  assert.equal(await page.locator('table.directory').count(), 0);
  await page.fill('#listingSearch input[name=q]', '');
  await Promise.all([page.waitForNavigation(), page.click('#listingSearch button')]);
  assert.equal(await page.locator('table.directory').count(), 1);
  assert.equal(await page.locator('.search-results').count(), 0);
  await page.close();
});

test('"Linked from:" ends the view and leads to the linking page', async () => {
  const page = await browser.context.newPage();
  await page.goto(`${base}/Fox/view`);
  const line = page.locator('nav.backlinks');
  assert.equal(await line.textContent(), 'Linked from: Den');
  await Promise.all([page.waitForNavigation(), line.locator('a').click()]);
  assert.equal(new URL(page.url()).pathname, '/Den/view');
  assert.equal(await page.locator('nav.backlinks').count(), 0, 'nobody links to Den');
  await page.close();
});
