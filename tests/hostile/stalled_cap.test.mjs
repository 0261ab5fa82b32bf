// Slow clients at the connection cap: two hundred attackers against a cap of about 96, each
// holding a request open that moves almost nothing (a body that never comes, or answers read
// 8 KiB every 10 s) and dialling again whenever the server closes it. Connections that make no
// progress give way first, so an agent that reports every 3 s on a new connection is still
// answered within 2 s, and a client that is reading at a steady pace keeps its connection.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { startServer, request, sleep, sampleReport } from '../support/harness.mjs';

const targetCap = 96;
const attackers = 200;
const warmUpMs = 12_000;
const reportEveryMs = 3000;
const reports = 10;
const answerWithinMs = 2000;
const giveUpMs = 3000;

const report = { ...sampleReport, hostname: 'legit-1' };

const capLine = / WARN Connection limit reached.* limit=(\d+)/;

// One connection that writes `first` once connected. With a pace, it takes at most pace.bytes
// from the kernel at a time, then again every pace.everyMs; a close by the server is seen at the
// next turn, as a client that stopped reading would see it.
function dial(port, first, pace) {
  const options = { port, host: '127.0.0.1' };
  if (pace) {
    options.onread = { buffer: Buffer.alloc(pace.bytes), callback: (n) => { s.received += n; return false; } };
  }
  const s = net.connect(options);
  s.received = 0;
  s.on('error', () => {});
  s.once('connect', () => { s.wasConnected = true; s.write(first); });
  let timer;
  if (pace) timer = setInterval(() => s.resume(), pace.everyMs);
  else s.resume();
  s.ended = new Promise((resolve) => s.once('close', () => { clearInterval(timer); resolve(); }));
  return s;
}

// n loops, each holding one connection and dialling again once it is closed.
function swarm(port, n, first, pace) {
  let running = true;
  const live = new Set();
  const loop = async () => {
    while (running) {
      const s = dial(port, first, pace);
      live.add(s);
      await s.ended;
      live.delete(s);
      if (!s.wasConnected) await sleep(100);
    }
  };
  const loops = Array.from({ length: n }, loop);
  return async () => {
    running = false;
    for (const s of live) s.destroy();
    await Promise.all(loops);
  };
}

// A report on a new connection; status 0 when there is no answer within giveUpMs.
function sendReport(port) {
  return new Promise((resolve) => {
    const started = performance.now();
    const req = http.request({
      host: '127.0.0.1', port, path: '/api/report?id=legit', method: 'POST', agent: false,
      headers: { 'Content-Type': 'application/json' },
    }, (res) => {
      res.resume();
      res.on('end', () => { clearTimeout(timer); resolve({ status: res.statusCode, ms: performance.now() - started }); });
    });
    const timer = setTimeout(() => { req.destroy(); resolve({ status: 0, ms: Infinity }); }, giveUpMs);
    req.on('error', () => { clearTimeout(timer); resolve({ status: 0, ms: Infinity }); });
    req.end(JSON.stringify(report));
  });
}

// The cap under an open-file limit, learnt from the server's WARN line: silent sockets, opened
// a batch at a time, until it names the limit.
async function capUnder(limit) {
  const server = await startServer({ command: ['prlimit', `--nofile=${limit}:${limit}`], args: ['-log-level', 'info'] });
  const probes = [];
  try {
    while (!capLine.test(server.stderr()) && probes.length <= limit) {
      for (let i = 0; i < 16; i += 1) probes.push(dial(server.port, ''));
      await sleep(20);
    }
    return Number(capLine.exec(await server.waitForLine(capLine))[1]);
  } finally {
    for (const s of probes) s.destroy();
    await server.stop();
  }
}

// The cap is the open-file limit less a reserve that grows with the machine's threads: learn
// the reserve once, then set the limit that leaves the cap at targetCap.
async function limitForCap(cap) {
  for (let limit = 256; limit <= 4096; limit *= 2) {
    const got = await capUnder(limit);
    if (got > 1) return limit - got + cap;
  }
  throw new Error('the server named no cap above 1');
}

describe('stalled connections at the connection cap', () => {
  let server;
  let limit;
  before(async () => {
    limit = await limitForCap(targetCap);
    server = await startServer({ command: ['prlimit', `--nofile=${limit}:${limit}`], args: ['-log-level', 'info'] });
  });
  after(async () => { await server?.stop(); });

  // Runs the swarm through a warm-up and then the legitimate agent's reports; returns their
  // outcomes and what a client gets once the swarm is gone.
  async function underAttack(t, first, pace, warmUp = warmUpMs) {
    const stop = swarm(server.port, attackers, first, pace);
    const pending = [];
    let results;
    try {
      await sleep(warmUp);
      const cap = Number(capLine.exec(await server.waitForLine(capLine, 1000))[1]);
      t.diagnostic(`prlimit --nofile=${limit}, cap ${cap}`);
      assert.ok(cap >= 50 && cap <= 200, `cap ${cap}`);
      for (let i = 0; i < reports; i += 1) {
        pending.push(sendReport(server.port));
        await sleep(reportEveryMs);
      }
    } finally {
      results = await Promise.all(pending);
      await stop();
    }
    t.diagnostic(`reports: ${results.map((r) => (r.status === 0 ? 'no answer' : `${r.status} in ${Math.round(r.ms)} ms`)).join(', ')}`);
    const deadline = Date.now() + 5000;
    let afterwards = null;
    while (afterwards?.status !== 200 && Date.now() < deadline) {
      afterwards = await request(`${server.url}/api/agents`).catch(() => null);
    }
    return { results, afterwards };
  }

  function assertAgentServed({ results, afterwards }) {
    const answered = results.filter((r) => r.status === 200);
    assert.equal(answered.length, results.length, `${answered.length} of ${results.length} reports answered 200`);
    const slowest = Math.max(...answered.map((r) => r.ms));
    assert.ok(slowest <= answerWithinMs, `slowest report answered in ${Math.round(slowest)} ms`);
    assert.equal(afterwards?.status, 200, 'the server answers once the attack is over');
  }

  test('request bodies that never come do not lock agents out', async (t) => {
    assertAgentServed(await underAttack(t,
      'POST /api/report?id=stalled HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1\r\n\r\n'));
  });

  test('answers read 8 KiB every 10 s do not lock agents out, and a steady reader keeps its connection', async (t) => {
    // About 0.4 MB an answer, so that a few answers fill the socket buffers of both ends.
    for (let i = 0; i < 2000; i += 25) {
      await Promise.all(Array.from({ length: 25 }, (_, j) => request(`${server.url}/api/report?id=filler-${i + j}`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ ...report, hostname: `host-${i + j}` }),
      })));
    }
    const get = 'GET /api/agents HTTP/1.1\r\nHost: x\r\n\r\n';
    // The oldest connection, 256 KiB/s for the whole attack, far more than a stalled one moves:
    // a server that chose by age, or by a request merely being in progress, would close it. It
    // is the signed-in operator's: the attackers take every turn of the open list.
    const signIn = await request(`${server.url}/login`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: 'username=kelpo&password=kelpo',
    });
    const cookie = signIn.headers['set-cookie'][0].split(';')[0];
    const operatorGet = `GET /api/agents HTTP/1.1\r\nHost: x\r\nCookie: ${cookie}\r\n\r\n`;
    const reader = dial(server.port, operatorGet.repeat(40), { bytes: 64 * 1024, everyMs: 250 });
    try {
      await sleep(500);
      assert.ok(reader.received > 0, 'the reader is served before the attack');
      // A slow reader just admitted has pushed megabytes into the socket buffers, so it counts
      // as moving for the 10 s stall window: the first attackers give way once that has passed
      // since their buffers filled, and then every attacker that dials again is behind them.
      // The answers of the list take turns, and the first attackers' turns are held for two
      // slow-answer windows before they are dropped, so the attack settles 10 s later.
      const outcome = await underAttack(t, get.repeat(30), { bytes: 8 * 1024, everyMs: 10_000 }, warmUpMs + 20_000);
      t.diagnostic(`the steady reader took ${(reader.received / 2 ** 20).toFixed(1)} MiB`);
      assert.equal(reader.destroyed, false, 'the steady reader was not closed');
      assert.ok(reader.received > 4 * 2 ** 20, `the steady reader took only ${reader.received} bytes`);
      assertAgentServed(outcome);
    } finally {
      reader.destroy();
    }
  });
});
