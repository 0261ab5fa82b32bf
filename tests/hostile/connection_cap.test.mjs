// The connection cap under a small open-file limit (prlimit --nofile=256, as a service
// without LimitNOFILE would have 1,024): a client holding more sockets than the cap does not
// lock other clients out, because the idle ones are closed first; connections that are all
// moving make newcomers wait in the backlog until one ends. One WARN line per episode.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startServer, request, sleep } from '../support/harness.mjs';

function open(port, first) {
  return new Promise((resolve, reject) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    s.closedByServer = false;
    s.answered = new Promise((r) => { s.once('data', () => r()); });
    s.on('close', () => { s.closedByServer = true; });
    s.on('error', () => {});
    s.once('connect', () => {
      if (first) s.write(first);
      resolve(s);
    });
    s.once('error', reject);
  });
}

function within(promise, ms, what) {
  return Promise.race([promise, sleep(ms).then(() => { throw new Error(`${what}: nothing after ${ms} ms`); })]);
}

const warnings = (srv) => srv.lines().filter((l) => / WARN Connection limit reached/.test(l)).length;

describe('connection cap', () => {
  let server;
  let cap;
  let openWhenWarned = 0;
  before(async () => {
    server = await startServer({ command: ['prlimit', '--nofile=256:256'] });
    // The cap is learnt from the server itself: sockets that send nothing, opened one by one,
    // until its WARN line names the limit, which it can write only once more are open than that.
    const probes = [];
    while (warnings(server) === 0 && probes.length < 300) {
      probes.push(await open(server.port));
      if (probes.length > 50) await sleep(2);
    }
    const line = await server.waitForLine(/ WARN Connection limit reached.* limit=\d+/);
    openWhenWarned = probes.length;
    cap = Number(/limit=(\d+)/.exec(line)[1]);
    // Let go of them, so that the tests below start with every slot free and the episode over.
    for (const s of probes) s.destroy();
    await sleep(1500);
    assert.equal((await within(request(`${server.url}/api/agents`), 10_000, 'client after the probe')).status, 200);
  });
  after(async () => { await server?.stop(); });

  test('the cap follows the open-file limit', () => {
    assert.ok(cap > 50 && cap < 256, `cap ${cap}`);
    assert.ok(openWhenWarned > cap, `warned with ${openWhenWarned} sockets open, cap ${cap}`);
    assert.equal(warnings(server), 1);
  });

  test('sockets that send nothing and idle keep-alive sockets give way to new clients', async (t) => {
    const silent = [];
    const kept = [];
    t.after(() => { for (const s of [...silent, ...kept]) s.destroy(); });
    for (let i = 0; i < cap + 40; i += 1) silent.push(await open(server.port));
    // Headers incomplete for more than a second count as idle.
    const fresh = await within(request(`${server.url}/api/agents`), 10_000, 'fresh client');
    assert.equal(fresh.status, 200);

    for (let i = 0; i < cap + 40; i += 1) {
      kept.push(await open(server.port, 'GET /api/agents/none HTTP/1.1\r\nHost: x\r\n\r\n'));
    }
    // Every one of them is answered: the ones idle longest made room.
    await within(Promise.all(kept.map((s) => s.answered)), 20_000, 'keep-alive clients');
    for (let i = 0; i < 5; i += 1) {
      assert.equal((await within(request(`${server.url}/api/agents`), 10_000, 'fresh client')).status, 200);
    }
    await sleep(200);
    // The silent sockets admitted first were closed first; those let in from the backlog later
    // count as idle only a second after they came in.
    assert.ok(silent.filter((s) => s.closedByServer).length >= cap - 40, 'the silent sockets were closed first');
    assert.ok(kept.filter((s) => s.closedByServer).length >= 40);
    assert.ok(kept.slice(-20).every((s) => !s.closedByServer), 'the newest keep-alive sockets stay');
    assert.equal(warnings(server), 2, 'one more line for this episode');
  });

  test('with every connection moving, newcomers wait until one ends', async (t) => {
    await sleep(500);
    // Bodies that arrive steadily, 20 KiB at once and 4 KiB every half second: requests that
    // move are never closed for a newcomer.
    const busy = [];
    const trickles = [];
    t.after(() => {
      for (const id of trickles) clearInterval(id);
      for (const s of busy) s.destroy();
    });
    for (let i = 0; i < cap; i += 1) {
      const s = await open(server.port, `POST /api/report?id=x HTTP/1.1\r\nHost: x\r\nContent-Length: ${1 << 20}\r\n\r\n`);
      s.write(Buffer.alloc(20 << 10, 'a'));
      trickles.push(setInterval(() => s.write(Buffer.alloc(4 << 10, 'a')), 500));
      busy.push(s);
    }
    await sleep(1500);
    let served = false;
    const waiting = request(`${server.url}/api/agents`).then((r) => { served = true; return r; });
    await sleep(2500);
    assert.equal(served, false, 'no connection was quiet, so the newcomer waits');
    assert.ok(busy.every((s) => !s.closedByServer), 'moving connections are not closed');
    busy[0].destroy();
    assert.equal((await within(waiting, 5000, 'waiting client')).status, 200);
    assert.equal(warnings(server), 3, 'one line per episode');
    assert.doesNotMatch(server.stderr(), / ERROR /);
  });
});
