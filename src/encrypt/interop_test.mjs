// Sealed texts must be interchangeable with another AES-256-GCM implementation: the key is the
// SHA-256 digest of the passphrase, the first 12 bytes the nonce, the last 16 the tag.
// Usage: node interop_test.mjs <path of encrypt_tool>
import { createCipheriv, createDecipheriv, createHash, randomBytes } from 'node:crypto';
import { execFileSync, spawnSync } from 'node:child_process';
import assert from 'node:assert/strict';

const tool = process.argv[2];
const keyOf = (pass) => createHash('sha256').update(pass).digest();

function sealHere(plain, pass) {
  const nonce = randomBytes(12);
  const c = createCipheriv('aes-256-gcm', keyOf(pass), nonce);
  const body = Buffer.concat([c.update(plain), c.final()]);
  return Buffer.concat([nonce, body, c.getAuthTag()]).toString('hex');
}

function openHere(sealedHex, pass) {
  const b = Buffer.from(sealedHex, 'hex');
  const d = createDecipheriv('aes-256-gcm', keyOf(pass), b.subarray(0, 12));
  d.setAuthTag(b.subarray(b.length - 16));
  return Buffer.concat([d.update(b.subarray(12, b.length - 16)), d.final()]);
}

const run = (...args) => execFileSync(tool, args, { encoding: 'utf8' }).trim();

const cases = [
  ['empty text, empty passphrase', Buffer.alloc(0), Buffer.alloc(0)],
  ['plain ASCII', Buffer.from('hello world\n'), Buffer.from('secret')],
  ['multi-byte text and passphrase', Buffer.from('é 漢字 🙂'), Buffer.from('pässwört')],
  ['binary bytes, long passphrase', randomBytes(5000), randomBytes(300)],
];

for (const [why, plain, pass] of cases) {
  // Sealed by Node, opened by velto.
  const fromNode = sealHere(plain, pass);
  assert.equal(run('open', pass.toString('hex'), fromNode), plain.toString('hex'), why);
  assert.equal(run('open', pass.toString('hex'), fromNode.toUpperCase()), plain.toString('hex'),
               `${why} (upper-case hex)`);
  // Sealed by velto, opened by Node.
  const fromVelto = run('seal', pass.toString('hex'), plain.toString('hex'));
  assert.match(fromVelto, /^[0-9a-f]*$/, why);
  assert.equal(fromVelto.length, 2 * (28 + plain.length), why);
  assert.deepEqual(openHere(fromVelto, pass), plain, why);
}

// A passphrase Node did not use is refused with the authentication error.
const wrong = spawnSync(tool, ['open', Buffer.from('b').toString('hex'),
                               sealHere(Buffer.from('x'), Buffer.from('a'))],
                        { encoding: 'utf8' });
assert.equal(wrong.status, 1);
assert.equal(wrong.stderr.trim(), 'message authentication failed');
console.log(`interop: ${cases.length} cases sealed and opened both ways`);
