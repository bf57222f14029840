// The user-agent table of the link-preview tests (tests/data/user_agents.tsv) holds what the
// npm package isbot itself says of each row: the C++ tests hold velto's RE2 form of the
// package's patterns to the same table.
//
//   node tests/browser/user_agents.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { isbot } from 'isbot';

test('every row of the user-agent table is what isbot says of it', () => {
  const table = fs.readFileSync(new URL('../data/user_agents.tsv', import.meta.url), 'utf8');
  let rows = 0;
  for (const line of table.split('\n')) {
    if (line === '' || line.startsWith('#')) continue;
    const [kind, why, ua = ''] = line.split('\t');
    assert.ok(kind === 'robot' || kind === 'browser', line);
    assert.equal(isbot(ua), kind === 'robot', `${why}: ${ua}`);
    rows += 1;
  }
  assert.ok(rows > 40, `${rows} rows`);
});
