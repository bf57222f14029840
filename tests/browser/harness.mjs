// Start-up shared by the browser suites: the real velto program on a free loopback port with a
// temporary data folder, and Debian's Chromium, headless, with a fresh profile.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

// Returns the full path of the executable `name` on PATH; throws when there is none.
export function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not in this folder
    }
  }
  throw new Error(`${name} not found on PATH`);
}

// Resolves to a loopback port that was free a moment ago.
export async function freePort() {
  const probe = net.createServer();
  probe.listen(0, '127.0.0.1');
  await once(probe, 'listening');
  const { port } = probe.address();
  probe.close();
  await once(probe, 'close');
  return port;
}

// Starts velto on 127.0.0.1 with a new empty data folder and resolves once it answers.
// Resolves to { base, dataDir, output(), stop() }: base is "http://127.0.0.1:<port>", output()
// the last 20 KB the program printed, stop() ends it and removes the data folder. Rejects (with
// the program's output) when it does not answer within 15 s.
export async function startVelto(veltoPath) {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velto-browser-data-'));
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const args = ['--data', dataDir, '--host', '127.0.0.1', '--port', String(port)];
  const server = spawn(veltoPath, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const keep = (chunk) => { output = (output + chunk).slice(-20000); };
  server.stdout.on('data', keep);
  server.stderr.on('data', keep);
  const stop = async () => {
    if (server.exitCode === null && server.signalCode === null) {
      server.kill('SIGTERM');
      await once(server, 'exit');
    }
    fs.rmSync(dataDir, { recursive: true, force: true });
  };
  const deadline = Date.now() + 15000;
  for (;;) {
    try {
      await fetch(`${base}/static/text/robots.txt`);
      break;
    } catch {
      if (Date.now() > deadline || server.exitCode !== null) {
        await stop();
        throw new Error(`velto did not start: ${output}`);
      }
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  return { base, dataDir, output: () => output, stop };
}

// A JSON request to velto at `base`; resolves to the decoded reply.
export async function jsonRequest(base, method, url, body) {
  const res = await fetch(base + url, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return res.json();
}

// Resolves to the raw text of the page `name` of velto at `base`.
export async function rawText(base, name) {
  const res = await fetch(`${base}/${encodeURIComponent(name)}/raw`);
  return res.text();
}

const chromiumOptions = () => ({
  executablePath: findOnPath('chromium'),
  headless: true,
  args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run'],
});

// The window size of every page the suites open.
export const viewport = { width: 1280, height: 720 };

// Launches headless Chromium (found on PATH) with a new empty profile and the viewport above.
// Resolves to { context, close() }: the persistent browser context, and close() which ends the
// browser and removes the profile.
export async function launchChromium() {
  const userDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velto-browser-profile-'));
  const context =
    await chromium.launchPersistentContext(userDir, { ...chromiumOptions(), viewport });
  // Headless Chromium names itself HeadlessChrome, which the server takes for a robot (a page
  // primed for self-destruction would not go off): the suites stand in for a person's browser.
  const probe = context.pages()[0] || await context.newPage();
  const agent = await probe.evaluate(() => navigator.userAgent);
  await context.setExtraHTTPHeaders({ 'User-Agent': agent.replace('HeadlessChrome/', 'Chrome/') });
  const close = async () => {
    await context.close();
    fs.rmSync(userDir, { recursive: true, force: true });
  };
  return { context, close };
}

// Launches headless Chromium (found on PATH) without a profile, for suites that open several
// browser contexts at once: the pages of one context are tabs of one window, and only the tab in
// front gets rendering frames, so pages that must run side by side each need their own context
// (browser.newContext({ viewport })). Resolves to the playwright Browser; close() ends it.
export async function launchBrowser() {
  return chromium.launch(chromiumOptions());
}
