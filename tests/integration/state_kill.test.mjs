// A server with -state-file killed with SIGKILL at random moments under a report load (every
// other one aimed inside a write), again and again, each start loading what the last one left: the file always loads, and holds every
// report that was answered more than two periods plus the longest write before the kill.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { startServer, sleep } from '../support/harness.mjs';
import { writeStateFile, readStateFile } from '../support/state.mjs';

const KILLS = 32;
const PERIOD_MS = 1000;
const REPORTERS = 4;
// A registry large enough that a write takes a good part of the period, so that many kills
// land in the middle of one.
const FLEET = 50_000;

const durationMs = (text) => {
  let ms = 0;
  for (const [, n, unit] of text.matchAll(/([\d.]+)(ns|µs|ms|s|m|h)/g)) {
    ms += Number(n) * { ns: 1e-6, 'µs': 1e-3, ms: 1, s: 1000, m: 60_000, h: 3_600_000 }[unit];
  }
  return ms;
};

// reporter posts reports for one ID back to back, ram_usage counting up, and keeps the time at
// which each was answered 200, until stopped.
function reporter(port, id, log) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  let stopped = false;
  const done = (async () => {
    while (!stopped) {
      const seq = log.next++;
      const body = JSON.stringify({ cpu_usage: 1, ram_usage: seq, ram_total: 1, disk_usage: 1, disk_total: 1, hostname: id });
      const ok = await new Promise((resolve) => {
        const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: `/api/report?id=${id}`, agent }, (res) => {
          res.resume();
          res.on('end', () => resolve(res.statusCode === 200));
          res.on('error', () => resolve(false));
        });
        req.on('error', () => resolve(false));
        req.end(body);
      });
      if (ok) log.acked.push([seq, Date.now()]);
      else await sleep(5);
    }
    agent.destroy();
  })();
  return { stop: () => { stopped = true; agent.destroy(); return done; } };
}

test(`SIGKILL ${KILLS} times under load: the file always loads and is never more than two periods old`, { timeout: 115_000 }, async () => {
  const started = Date.now();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-state-kill-'));
  const file = path.join(dir, 'registry.state');
  try {
    const seen = new Date().toISOString();
    writeStateFile(file, Array.from({ length: FLEET }, (_, i) => ({ id: `host-${i}`, hostname: `host-${i}.lan`, ramTotal: i, lastSeen: seen })));
    const logs = Array.from({ length: REPORTERS }, () => ({ next: 1, acked: [] }));
    const kills = [];
    let writes = [];
    let midWrite = 0;
    for (let k = 0; k < KILLS; k++) {
      const srv = await startServer({ args: ['-state-file', file, '-state-interval', '1s'] });
      await srv.waitForLine(/ INFO (State loaded|No state file)/, 10_000);
      assert.equal(srv.exitStatus, null, srv.stderr());
      const upAt = Date.now();
      const from = logs.map((l) => l.acked.length);
      const reporters = logs.map((log, i) => reporter(srv.port, `load-${i}`, log));
      if (k % 2 === 0) {
        await sleep(200 + Math.random() * 2300);
      } else {
        // Every other kill aims inside a write: the next one starts a period after the first
        // one this server logged started, and lasts about as long.
        const line = await srv.waitForLine(/ DEBUG State file written .* took=\S+ /, 5000);
        const took = durationMs(/ took=(\S+) /.exec(line)[1]);
        const next = Date.now() - took + PERIOD_MS;
        await sleep(Math.max(0, next - Date.now() + Math.random() * took));
      }
      const killAt = Date.now();
      srv.kill('SIGKILL');
      const status = await srv.exited;
      assert.equal(status.signal, 'SIGKILL', srv.stderr());
      await Promise.all(reporters.map((r) => r.stop()));
      // A temporary file left behind: the kill came in the middle of a write.
      if (fs.existsSync(`${file}.tmp`)) midWrite++;
      const mine = [...srv.stderr().matchAll(/ DEBUG State file written path=\S+ agents=\d+ bytes=\d+ took=(\S+) /g)]
        .map((m) => durationMs(m[1]));
      writes = writes.concat(mine);
      // Whole, whatever the moment: readStateFile checks the count and the last line feed.
      const state = readStateFile(file);
      assert.ok([FLEET, FLEET + REPORTERS].includes(state.agents.size), `${state.agents.size} agents in the file`);
      kills.push({ killAt, life: killAt - upAt, writtenAtMs: state.writtenAtMs, writes: mine.map((w) => w.toFixed(0)).join(' '),
        seqs: logs.map((_, i) => state.agents.get(`load-${i}`)?.ram_usage ?? 0),
        acked: logs.map((l, i) => l.acked.slice(from[i])) });
    }
    // The next start loads the last file too.
    const last = await startServer({ args: ['-state-file', file] });
    await last.waitForLine(new RegExp(` INFO State loaded path=\\S+ agents=${FLEET + REPORTERS} `));
    await last.stop();

    // About two thirds of the servers live past their first period.
    assert.ok(writes.length >= KILLS / 2, `only ${writes.length} writes completed`);
    const longest = Math.max(...writes);
    const bound = 2 * PERIOD_MS + longest;
    const problems = [];
    for (const [n, kill] of kills.entries()) {
      // Every report that this server answered before killAt - bound is in the file, and what
      // the file held when it started stays there (a server killed before its first period
      // leaves the file as it found it).
      for (let i = 0; i < REPORTERS; i++) {
        const due = kill.acked[i].filter(([, at]) => at <= kill.killAt - bound).map(([seq]) => seq);
        const want = Math.max(n > 0 ? kills[n - 1].seqs[i] : 0, ...due);
        if (kill.seqs[i] < want) problems.push(`kill ${n} after ${kill.life} ms: load-${i} at ${kill.seqs[i]} in the file written ${kill.killAt - kill.writtenAtMs} ms before, ${want} answered ${bound.toFixed(0)} ms before; writes ${kill.writes}`);
      }
      if (kill.writtenAtMs > kill.killAt) problems.push(`kill ${n}: written_at after the kill`);
      if (kill.life > bound && kill.killAt - kill.writtenAtMs > bound) {
        problems.push(`kill ${n}: file ${kill.killAt - kill.writtenAtMs} ms old after ${kill.life} ms of life`);
      }
    }
    assert.deepEqual(problems, []);
    assert.ok(midWrite > 0, 'no kill came in the middle of a write');
    const answered = logs.reduce((a, l) => a + l.acked.length, 0);
    const ages = kills.map((k) => k.killAt - k.writtenAtMs).sort((a, b) => a - b);
    console.log(`# ${KILLS} kills in ${((Date.now() - started) / 1000).toFixed(1)} s, ${answered} reports answered, ` +
      `${writes.length} writes of ${FLEET + REPORTERS} agents, ${midWrite} kills in the middle of one, longest ${longest.toFixed(0)} ms (bound ${bound.toFixed(0)} ms), ` +
      `file age at the kill: median ${ages[ages.length >> 1]} ms, max ${ages.at(-1)} ms`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
