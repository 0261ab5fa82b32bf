// A server short of memory ends the connections it cannot serve, never itself. Each round caps
// the running server's address space from outside (prlimit --as just above what it maps now),
// opens connections with requests on them (reports, listings, and a kept-alive connection with
// several in a row), then lifts the cap: the server must still be there and answer. Where an
// allocation fails first differs from run to run and with the room left, so rounds repeat and
// leave a few different margins.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import { execFileSync } from 'node:child_process';
import { startServer, request, sampleReport, sleep } from '../support/harness.mjs';

const rounds = Number(process.env.VANTREL_OOM_ROUNDS ?? 20);
const marginsKiB = [256, 512, 1024, 2048, 4096];
const connections = 60;
const keptAliveRequests = 5;

const reportBody = JSON.stringify(sampleReport);
const reportRequest = (id) =>
  `POST /api/report?id=${id} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n` +
  `Content-Length: ${Buffer.byteLength(reportBody)}\r\n\r\n${reportBody}`;
const listRequest = 'GET /api/agents HTTP/1.1\r\nHost: x\r\n\r\n';

const status = (pid, key) =>
  Number(new RegExp(`^${key}:\\s+(\\d+)`, 'm').exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

// started waits until the server has started all its threads. The first one answers before
// the last one is there, and a server capped before then may fail to start (it ends when it
// cannot have all its threads), which is not what is tested here.
async function started(pid) {
  for (let last = 0, same = 0; same < 4; await sleep(25)) {
    const now = status(pid, 'Threads');
    same = now === last ? same + 1 : 0;
    last = now;
  }
}

function capAddressSpace(pid, bytes) {
  execFileSync('prlimit', ['--pid', String(pid), `--as=${bytes}:`]);
}

// once sends one request on a fresh connection and resolves when the server answers, closes
// or resets it, or after a while; what it answers does not matter here.
function once(port, text) {
  return new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    const done = () => { clearTimeout(timer); s.destroy(); resolve(); };
    const timer = setTimeout(done, 2000);
    s.on('error', done);
    s.on('close', done);
    s.once('data', done);
    s.once('connect', () => s.write(text));
  });
}

// keptAlive sends requests one after another on one connection, each once the previous one's
// answer has begun; it stops early when the connection ends.
function keptAlive(port, texts) {
  return new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    let sent = 0;
    const done = () => { clearTimeout(timer); s.destroy(); resolve(); };
    const timer = setTimeout(done, 4000);
    const sendNext = () => {
      if (sent === texts.length) { done(); return; }
      s.write(texts[sent++]);
    };
    s.on('error', done);
    s.on('close', done);
    s.on('data', sendNext);
    s.once('connect', sendNext);
  });
}

async function answers(srv, ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    try {
      const r = await Promise.race([request(`${srv.url}/api/agents`), sleep(1000).then(() => null)]);
      if (r?.status === 200) return true;
    } catch { /* not yet */ }
    if (Date.now() > deadline || srv.exitStatus) return false;
    await sleep(50);
  }
}

test('a capped address space ends connections, never the server', async (t) => {
  for (let round = 1; round <= rounds; ++round) {
    const srv = await startServer();
    try {
      if (round === 1 && /lib(asan|ubsan|tsan)/.test(fs.readFileSync(`/proc/${srv.pid}/maps`, 'utf8'))) {
        t.skip('the sanitizers reserve the address space themselves');
        return;
      }
      assert.ok(await answers(srv, 5000), `round ${round}: serves before the cap`);
      await started(srv.pid);
      capAddressSpace(srv.pid, (status(srv.pid, 'VmSize') + marginsKiB[round % marginsKiB.length]) * 1024);
      await Promise.all([
        ...Array.from({ length: connections }, (_, i) =>
          once(srv.port, i % 2 === 0 ? reportRequest(`oom-${round}-${i}`) : listRequest)),
        keptAlive(srv.port, Array.from({ length: keptAliveRequests }, (_, i) =>
          i % 2 === 0 ? reportRequest(`oom-${round}-kept`) : listRequest)),
      ]);
      await sleep(200);  // a failure in the last completions has time to end the process
      assert.equal(srv.exitStatus, null, `round ${round}: still running under the cap\n${srv.stderr().slice(-2000)}`);
      capAddressSpace(srv.pid, 'unlimited');
      assert.ok(await answers(srv, 5000), `round ${round}: answers once the cap is lifted\n${srv.stderr().slice(-2000)}`);
    } finally {
      await srv.stop();
    }
  }
});
