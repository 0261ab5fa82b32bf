// Time limits against stalled clients, all at once so the file takes about the longest limit:
// a connection that sends nothing, a partial request line, headers trickled a byte at a time,
// a body that stops, a client that keeps sending after an early 413, an idle keep-alive
// connection, and a client that stops reading its answers. Each is closed within its limit
// (logged at DEBUG only) while other clients are served throughout; a client that stops reading
// an answer of the whole registry is dropped sooner.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startServer, request, sleep } from '../support/harness.mjs';

// The limits of platform/http/limits.hpp.
const headerLimit = 60_000;
const bodyLimit = 60_000;
const idleLimit = 75_000;
const sendLimit = 60_000;
// An answer of the whole registry moving less than 64 KiB in 10 s: the first window fills
// the socket buffers, the second moves nothing.
const slowListLimit = 20_000;
const slack = 15_000;

// stalled opens a connection, runs feed(socket) and resolves with the milliseconds from
// `from` (the moment feed reports) until the server closed it, or null if it stayed open.
// The server's FIN counts as closed too, except with halfOpen: a client that goes on sending
// after the server's answer and FIN, until the server closes for good.
function stalled(port, feed, waitMs, { halfOpen = false } = {}) {
  return new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1', allowHalfOpen: true });
    let start = Date.now();
    let received = '';
    const done = (value) => {
      clearTimeout(timer);
      stop = true;
      s.destroy();
      resolve(value);
    };
    let stop = false;
    const timer = setTimeout(() => done({ closedAfter: null, received }), waitMs);
    s.on('data', (c) => { received += c.toString('latin1'); });
    s.on('close', () => done({ closedAfter: Date.now() - start, received }));
    if (!halfOpen) s.on('end', () => done({ closedAfter: Date.now() - start, received }));
    s.on('error', () => {});
    s.on('connect', () => {
      feed(s, { mark: () => { start = Date.now(); }, stopped: () => stop });
    });
  });
}

async function trickle(s, text, everyMs, ctl) {
  for (const ch of text) {
    if (ctl.stopped()) return;
    s.write(ch);
    await sleep(everyMs);
  }
}

// unread sends requests and reads none of their answers: the socket buffers fill and the
// server's write waits. A paused socket does not see its own reset, so the server's line tells
// when it gave up.
function unread(server, requests, line, waitMs) {
  return new Promise((resolve) => {
    const s = net.connect({ port: server.port, host: '127.0.0.1' });
    s.on('error', () => {});
    s.on('connect', async () => {
      s.pause();
      s.write(requests);
      const start = Date.now();
      const seen = await server.waitForLine(line, waitMs).catch(() => null);
      s.destroy();
      resolve({ closedAfter: seen === null ? null : Date.now() - start, received: '' });
    });
  });
}

describe('time limits', () => {
  let server;
  before(async () => { server = await startServer(); });
  after(async () => { await server?.stop(); });

  test('every kind of stalled connection is closed within its limit', { timeout: 150_000 }, async () => {
    // Agents with long host names make an answer to GET /api/agents of about 130 KB.
    const hostname = 'h'.repeat(200);
    for (let i = 0; i < 300; i += 1) {
      const body = JSON.stringify({
        cpu_usage: 1, ram_usage: 1, ram_total: 2, disk_usage: 1, disk_total: 2,
        timestamp: '2026-12-20T10:00:00Z', hostname,
      });
      const res = await request(`${server.url}/api/report?id=agent-${i}`, { method: 'POST', body });
      assert.equal(res.status, 200);
    }

    const kinds = {
      'sends nothing': stalled(server.port, () => {}, headerLimit + slack),
      'partial request line': stalled(server.port, (s) => s.write('GET /api/ag'), headerLimit + slack),
      'headers one byte every 2 s': stalled(server.port, (s, ctl) =>
        trickle(s, `GET /api/agents HTTP/1.1\r\nHost: x\r\nX-Slow: ${'s'.repeat(100)}\r\n\r\n`, 2000, ctl),
      headerLimit + slack),
      'body stops': stalled(server.port, (s, ctl) => {
        s.write('POST /api/report?id=slow HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{"cpu');
        ctl.mark();
        trickle(s, 'x'.repeat(500), 2000, ctl);
      }, bodyLimit + slack),
      'sends on after an early 413': stalled(server.port, (s, ctl) => {
        s.write(`POST /api/report?id=big HTTP/1.1\r\nHost: x\r\nContent-Length: ${4 << 20}\r\n\r\n`);
        ctl.mark();
        trickle(s, 'y'.repeat(500), 2000, ctl);
      }, bodyLimit + slack, { halfOpen: true }),
      'idle keep-alive': stalled(server.port, (s, ctl) => {
        s.write('GET /api/agents/agent-1 HTTP/1.1\r\nHost: x\r\n\r\n');
        s.once('data', () => ctl.mark());
      }, idleLimit + slack),
      // A paused socket does not see its own reset, so the server's line tells when it gave up.
      'reads no answer': unread(server, 'GET /api/agents/agent-1 HTTP/1.1\r\nHost: x\r\n\r\n'.repeat(10_000),
        /waitingFor="client to read"/, sendLimit + slack),
      // An answer of the whole registry is dropped sooner: it holds a snapshot of the registry.
      'reads no list': unread(server, 'GET /api/agents HTTP/1.1\r\nHost: x\r\n\r\n'.repeat(300),
        /DEBUG Dropping slow answer /, slowListLimit + slack),
    };

    // Meanwhile a keep-alive connection with a request every 20 s (longer than an agent's
    // interval) stays open, and fresh clients are served.
    const keepAlive = new Promise((resolve, reject) => {
      const s = net.connect({ port: server.port, host: '127.0.0.1' });
      let answers = 0;
      s.on('data', (c) => {
        answers += (c.toString('latin1').match(/HTTP\/1\.1 200 OK/g) ?? []).length;
      });
      s.on('error', reject);
      s.on('connect', async () => {
        for (let i = 0; i < 4; i += 1) {
          s.write('GET /api/agents/agent-2 HTTP/1.1\r\nHost: x\r\n\r\n');
          await sleep(20_000);
          const fresh = await request(`${server.url}/api/agents/agent-3`);
          if (fresh.status !== 200) reject(new Error(`fresh client got ${fresh.status}`));
        }
        s.destroy();
        resolve(answers);
      });
    });

    const results = Object.fromEntries(
      await Promise.all(Object.entries(kinds).map(async ([k, p]) => [k, await p])));
    const limits = {
      'sends nothing': headerLimit, 'partial request line': headerLimit,
      'headers one byte every 2 s': headerLimit, 'body stops': bodyLimit,
      'sends on after an early 413': bodyLimit, 'idle keep-alive': idleLimit, 'reads no answer': sendLimit,
      'reads no list': slowListLimit,
    };
    const figures = [];
    for (const [kind, { closedAfter }] of Object.entries(results)) {
      figures.push(`${kind}: ${closedAfter === null ? 'still open' : `${(closedAfter / 1000).toFixed(1)} s`}`);
    }
    console.log(`closed after: ${figures.join('; ')}`);
    for (const [kind, { closedAfter }] of Object.entries(results)) {
      assert.notEqual(closedAfter, null, `${kind}: still open after ${limits[kind] + slack} ms`);
      assert.ok(closedAfter <= limits[kind] + slack, `${kind}: closed after ${closedAfter} ms`);
    }
    assert.ok(results['idle keep-alive'].closedAfter > 20_000, 'idle keep-alive outlives an agent interval');
    assert.match(results['sends on after an early 413'].received, /^HTTP\/1\.1 413 /);
    assert.equal(await keepAlive, 4);

    for (const waitingFor of ['request headers', 'request body', 'next request', 'client to read']) {
      assert.match(server.stderr(), new RegExp(`DEBUG Closing connection after time limit .*waitingFor="${waitingFor}"`));
    }
    assert.doesNotMatch(server.stderr(), / (WARN|ERROR) /);
    assert.equal((await request(`${server.url}/api/agents/slow`)).status, 404);
  });
});
