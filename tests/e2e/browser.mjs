// Shared pieces of the browser tests: Debian's chromium found on PATH, the server under
// libfaketime (its clock, wall and monotonic, moved by writing an offset file), reports,
// signing in, and telling a reload apart.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer, sleep } from '../support/harness.mjs';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const outDir = process.env.VANTREL_E2E_OUT || path.join(repoRoot, 'build', 'e2e');

export function onPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const file = path.join(dir, name);
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return file;
    } catch {
      // not in this directory
    }
  }
  return undefined;
}

export const chromiumPath = process.env.CHROMIUM || onPath('chromium');

// startFakedServer starts the server under the faketime command; setClock('+181d') moves its
// clock. libfaketime reads the offset from the file on every clock call. The faketime command
// also sets FAKETIME, which would take precedence, so it is removed again before the server.
export async function startFakedServer() {
  assert.ok(onPath('faketime'), 'faketime not found on PATH');
  const clockFile = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-e2e-')), 'offset');
  fs.writeFileSync(clockFile, '+0d\n');
  const server = await startServer({
    command: ['faketime', '-m', '-f', '+0d', 'env', '-u', 'FAKETIME'],
    env: { FAKETIME_TIMESTAMP_FILE: clockFile, FAKETIME_NO_CACHE: '1' },
  });
  if (server.exitStatus) await sleep(100); // let its last words arrive
  assert.equal(server.exitStatus, null, `server did not start under faketime:\n${server.stderr()}`);
  server.setClock = (offset) => fs.writeFileSync(clockFile, `${offset}\n`);
  return server;
}

// stopWrapped stops a program started under the faketime command, which runs it as a child
// process and waits for it: the child gets the signal, and the wrapper then exits by itself.
export async function stopWrapped(proc) {
  let children = [];
  try {
    children = fs.readFileSync(`/proc/${proc.pid}/task/${proc.pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean);
  } catch {
    // the wrapper has already gone
  }
  for (const pid of children) {
    try {
      process.kill(Number(pid), 'SIGTERM');
    } catch {
      // already gone
    }
  }
  if (children.length > 0) {
    await Promise.race([proc.exited, sleep(5000)]);
  }
  return proc.stop();
}

export async function report(url, id, hostname, figures = {}) {
  const body = {
    cpu_usage: 45.678, ram_usage: 3 * 2 ** 30, ram_total: 4 * 2 ** 30,
    disk_usage: 20 * 2 ** 30, disk_total: 100 * 2 ** 30,
    timestamp: new Date().toISOString(), hostname, ...figures,
  };
  const res = await fetch(`${url}/api/report?id=${encodeURIComponent(id)}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  assert.equal(res.status, 200, `report of ${id}`);
}

export async function signIn(page, url, password = 'kelpo') {
  await page.goto(`${url}/login`);
  await page.fill('#username', 'kelpo');
  await page.fill('#password', password);
  await Promise.all([page.waitForNavigation(), page.click('button.btn-login')]);
}

// markPage tags the document, so that a reload (which drops the tag) can be told apart.
export const markPage = (page) => page.evaluate(() => { window.vantrelMark = true; });
export const stillMarked = (page) => page.evaluate(() => window.vantrelMark === true);
