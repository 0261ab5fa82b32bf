// -log-level on both programs: each level lets through exactly the lines at or above it, the
// start-up lines included; without the option every line is written as at debug; any other
// value is refused like a bad option value.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { bin, startServer, startProcess, request, sleep } from '../support/harness.mjs';

const ORDER = ['DEBUG', 'INFO', 'WARN', 'ERROR'];
const LEVELS = ['debug', 'info', 'warn', 'error'];

// comparable drops what differs between runs: the date and time, the loopback ports, and the
// size of a report (its figures are this host's own, read afresh each cycle).
const comparable = (lines) =>
  lines.map((l) =>
    l
      .replace(/^\S+ \S+ /, '')
      .replace(/127\.0\.0\.1:\d+/g, '127.0.0.1:PORT')
      .replace(/ bodySize=\d+/, ' bodySize=N'),
  );
const levelOf = (l) => l.slice(0, l.indexOf(' '));
const atOrAbove = (lines, level) =>
  lines.filter((l) => ORDER.indexOf(levelOf(l)) >= LEVELS.indexOf(level));

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-log-level-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// checkTable runs the program once per level and once without the option (all at once), and
// compares each run's lines with those of the run at debug; unordered, when the program's
// threads may write the lines of one run in either order.
async function checkTable(run, { unordered = false } = {}) {
  const runs = await Promise.all([['-log-level', 'debug'], [], ...LEVELS.slice(1).map((l) => ['-log-level', l])].map(
    async (args) => {
      const lines = comparable(await run(args));
      return unordered ? lines.sort() : lines;
    },
  ));
  const [all, noOption, ...others] = runs;
  assert.deepEqual(new Set(all.map(levelOf)), new Set(ORDER), all.join('\n'));
  assert.deepEqual(noOption, all, 'no option writes what debug writes');
  LEVELS.slice(1).forEach((level, i) => assert.deepEqual(others[i], atOrAbove(all, level), level));
}

test('server: each level writes exactly the lines at or above it', async (t) => {
  const dir = tempDir(t);
  // Given beside -password, the file costs a WARN line at start-up.
  const passwordFile = path.join(dir, 'password');
  fs.writeFileSync(passwordFile, 'pw\n', { mode: 0o600 });
  const post = (srv, target, body) =>
    request(`${srv.url}${target}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
  const report = JSON.stringify({
    cpu_usage: 1, ram_usage: 2, ram_total: 3, disk_usage: 4, disk_total: 5,
    timestamp: '2026-12-20T10:00:00Z', hostname: 'h',
  });

  await checkTable(async (levelArgs) => {
    const server = await startServer({ args: [...levelArgs, '-password', 'x', '-password-file', passwordFile] });
    assert.equal((await post(server, '/api/report?id=a', report)).status, 200);  // DEBUG lines
    assert.equal((await post(server, '/api/report', report)).status, 400);  // WARN
    assert.equal((await post(server, '/api/report?id=a', '{')).status, 400);  // ERROR
    assert.deepEqual(await server.stop(), { code: 0, signal: null });
    return server.lines();
  }, { unordered: true });  // a request's last line may follow the next request's first
});

test('agent: each level writes exactly the lines at or above it', async (t) => {
  const dir = tempDir(t);
  const kernelDir = path.join(dir, 'proc');
  fs.mkdirSync(kernelDir);
  fs.writeFileSync(path.join(kernelDir, 'stat'), 'cpu  10 0 5 80 3 1 1 0 0 0\n');
  fs.writeFileSync(path.join(kernelDir, 'meminfo'),
    'MemTotal: 800 kB\nMemFree: 200 kB\nMemAvailable: 600 kB\nBuffers: 50 kB\nCached: 300 kB\nSReclaimable: 30 kB\n');
  // Readable by every user, the token file costs a WARN line at start-up.
  const tokenFile = path.join(dir, 'token');
  fs.writeFileSync(tokenFile, 'tok\n');
  fs.chmodSync(tokenFile, 0o644);

  await checkTable(async (levelArgs) => {
    // One cycle: the report's DEBUG line, then an ERROR line for the refusal.
    let count = 0;
    const sink = http.createServer((req, res) => {
      count++;
      req.resume();
      req.on('end', () => res.writeHead(500).end());
    });
    await new Promise((resolve) => sink.listen(0, '127.0.0.1', resolve));
    try {
      const agent = startProcess(
        bin('agent'),
        [...levelArgs, '-server', `127.0.0.1:${sink.address().port}`, '-interval', '1h', '-id', 'lv',
          '-token-file', tokenFile],
        { env: { HOST_PROC: kernelDir, no_proxy: '*', NO_PROXY: '*' } },
      );
      for (let waited = 0; count < 1 && agent.exitStatus === null && waited < 10000; waited += 20) await sleep(20);
      assert.equal(count, 1, agent.stderr());
      // The cycle in progress finishes before the agent stops.
      assert.deepEqual(await agent.stop(), { code: 0, signal: null });
      return agent.lines();
    } finally {
      sink.closeAllConnections();
      await new Promise((resolve) => sink.close(resolve));
    }
  });
});

test('a level name other than the four lower-case ones is refused with the usage', async () => {
  const message = (v) => `invalid value "${v}" for flag -log-level: must be one of debug, info, warn, error\n`;
  for (const program of ['server', 'agent']) {
    const help = startProcess(bin(program), ['-h']);
    assert.deepEqual(await help.exited, { code: 0, signal: null });
    const usage = help.stderr();
    assert.match(usage, /\n {2}-log-level string\n {4}\tminimum log level: debug, info, warn or error \(default "debug"\)\n/);
    for (const value of ['LOUD', 'INFO', '']) {
      const proc = startProcess(bin(program), [`-log-level=${value}`, '-server', 'hub']);
      assert.deepEqual(await proc.exited, { code: 2, signal: null }, `${program} ${value}`);
      assert.equal(proc.stderr(), message(value) + usage);
    }
  }
});
