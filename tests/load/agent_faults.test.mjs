// The agent against a failing server, on loopback: connections reset, slow answers, 500
// answers, and the real server stopped and started again. Each failed cycle is logged once at
// ERROR, the loop goes on, and the first cycle after the server is back reports again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { bin, startServer, startProcess, freePort, sleep } from '../support/harness.mjs';

const OUTCOME = /(Stats reported successfully|Error reporting stats|Server returned non-OK status)/;
let procDir;

before(() => {
  procDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-load-proc-'));
  fs.writeFileSync(path.join(procDir, 'stat'), 'cpu  10 0 5 80 3 1 1 0 0 0\n');
  fs.writeFileSync(path.join(procDir, 'meminfo'), 'MemTotal: 800 kB\nMemFree: 200 kB\n');
});
after(() => fs.rmSync(procDir, { recursive: true, force: true }));

function startAgent(server, id) {
  return startProcess(bin('agent'), ['-server', server, '-interval', '1s', '-id', id],
    { env: { HOST_PROC: procDir, no_proxy: '*', NO_PROXY: '*' } });
}

// cycles pairs every "Sending stats report" line with the one outcome line that follows it.
function cycles(agent) {
  const out = [];
  for (const l of agent.lines()) {
    if (l.includes('Sending stats report')) out.push({ outcome: null, extra: 0 });
    const m = OUTCOME.exec(l);
    if (m && out.length > 0) {
      if (out.at(-1).outcome === null) out.at(-1).outcome = m[1] + (l.includes('statusCode=500') ? ' 500' : '');
      else out.at(-1).extra++;
    }
  }
  return out;
}

test('resets, 500 answers and slow answers: one ERROR per failed cycle, then reports again', async (t) => {
  let mode = 'ok';
  const seen = [];
  // Every answer closes its connection: libcurl sends a request once more on a fresh connection
  // when a reused one dies before answering, which would turn one cycle into two requests here.
  const sink = http.createServer((req, res) => {
    const m = mode;
    seen.push(m);
    req.resume();
    req.on('end', () => {
      if (m === 'reset') req.socket.resetAndDestroy();
      else if (m === '500') res.writeHead(500, { Connection: 'close' }).end('broken\n');
      else setTimeout(() => res.writeHead(200, { Connection: 'close' }).end('{"status":"ok"}\n'), m === 'slow' ? 2500 : 0);
    });
  });
  await new Promise((resolve) => sink.listen(0, '127.0.0.1', resolve));
  const agent = startAgent(`127.0.0.1:${sink.address().port}`, 'faults');
  try {
    for (const [next, ms] of [['ok', 1500], ['reset', 3500], ['ok', 2500], ['500', 3500], ['ok', 2500],
      ['slow', 5500], ['ok', 2500]]) {
      mode = next;
      await sleep(ms);
    }
  } finally {
    // The sink is closed before anything is asserted, so a failure cannot leave it holding
    // the test process open.
    const stopped = await agent.stop();
    sink.closeAllConnections();
    await new Promise((resolve) => sink.close(resolve));
    assert.deepEqual(stopped, { code: 0, signal: null });
  }

  const expected = { ok: 'Stats reported successfully', slow: 'Stats reported successfully',
    reset: 'Error reporting stats', 500: 'Server returned non-OK status 500' };
  const got = cycles(agent);
  t.diagnostic(`${got.length} cycles: ${seen.join(' ')}`);
  assert.equal(got.length, seen.length, 'one request per cycle');
  assert.deepEqual(got.map((c) => c.outcome), seen.map((m) => expected[m]));
  assert.ok(got.every((c) => c.extra === 0), 'exactly one outcome line per cycle');
  for (const m of ['reset', '500', 'slow']) assert.ok(seen.includes(m), `no cycle met the ${m} server`);
  const errors = agent.lines().filter((l) => / ERROR /.test(l)).length;
  assert.equal(errors, seen.filter((m) => m === 'reset' || m === '500').length);
});

test('the server stopped and started again: errors while it is away, reports once it is back',
  async (t) => {
    const port = await freePort();
    let server = await startServer({ port });
    const agent = startAgent(`127.0.0.1:${port}`, 'comeback');
    try {
      await server.waitForLine(/Agent stats updated.*agentID=comeback/, 5000);
      assert.deepEqual(await server.stop(), { code: 0, signal: null });
      const downAt = agent.lines().length;
      await sleep(3500);
      const whileDown = agent.lines().slice(downAt).filter((l) => l.includes('Error reporting stats')).length;
      assert.ok(whileDown >= 2, `${whileDown} failed cycles while the server was away`);

      const backAt = Date.now();
      server = await startServer({ port });
      await server.waitForLine(/Agent stats updated.*agentID=comeback/, 5000);
      t.diagnostic(`${whileDown} failed cycles while away; reported again ${Date.now() - backAt} ms after restart`);
      assert.ok(Date.now() - backAt < 2500, 'the first cycle after the restart reported');
    } finally {
      const stopped = await agent.stop();
      await server.stop();
      assert.deepEqual(stopped, { code: 0, signal: null });
    }
    const got = cycles(agent);
    assert.ok(got.every((c) => c.outcome !== null && c.extra === 0), 'exactly one outcome line per cycle');
    assert.equal(agent.lines().filter((l) => / ERROR /.test(l)).length,
      got.filter((c) => c.outcome === 'Error reporting stats').length);
  });
