// Memory that stalled clients can make the server hold: 1,000 connections each sending 1 MB
// of headers that never end (refused at 64 KiB and closed), 1,000 holding headers just under
// the limit, and 1,000 trying to hold a body of 1 MiB − 1 of 1 MiB (256 of them can). RSS is read from /proc while they
// are held; the figures go to docs/robustness.md.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import fs from 'node:fs';
import { startServer, request, sleep } from '../support/harness.mjs';

const connections = Number(process.env.VANTREL_HELD_CONNECTIONS ?? 1000);
const MiB = 1 << 20;

const rssMiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;

// hold opens n connections, writes prefix then filler bytes (never completing the request),
// and resolves once every byte is written or the server closed the connection.
function hold(port, n, prefix, bytes) {
  return Promise.all(Array.from({ length: n }, () => new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    s.gone = false;
    s.answer = '';
    s.on('data', (c) => { s.answer += c.toString('latin1'); });
    s.on('error', () => {});
    s.on('close', () => { s.gone = true; resolve(s); });
    s.on('connect', () => {
      s.write(prefix);
      s.write(Buffer.alloc(bytes, 'a'), () => resolve(s));
    });
  })));
}

describe('memory held by stalled clients', () => {
  let server;
  before(async () => { server = await startServer(); });
  after(async () => { await server?.stop(); });

  const figures = [];
  after(() => console.log(`RSS: ${figures.join('; ')}`));

  async function measure(label, prefix, bytes) {
    const base = rssMiB(server.pid);
    const held = await hold(server.port, connections, prefix, bytes);
    await sleep(1500);
    const peak = rssMiB(server.pid);
    const open = held.filter((s) => !s.gone).length;
    figures.push(`${label}: ${base.toFixed(0)} → ${peak.toFixed(0)} MiB, ${open} of ${connections} still open`);
    assert.equal((await request(`${server.url}/api/agents`)).status, 200, 'others are served meanwhile');
    for (const s of held) s.destroy();
    await sleep(500);
    return { grown: peak - base, held, open };
  }

  test('1 MB of unfinished headers: refused at 64 KiB, nothing held', async () => {
    const { grown, held } = await measure('1 MB unfinished headers',
      'GET /api/agents HTTP/1.1\r\nHost: x\r\nX-Pad: ', 1_000_000);
    assert.ok(held.every((s) => /^HTTP\/1\.1 431 /.test(s.answer)), 'each answered 431');
    assert.ok(grown < connections * 0.25, `grew ${grown.toFixed(0)} MiB`);
  });

  test('headers just under 64 KiB, never finished: held, bounded', async () => {
    const { grown, open } = await measure('60 KiB unfinished headers',
      'GET /api/agents HTTP/1.1\r\nHost: x\r\nX-Pad: ', 60 * 1024);
    assert.equal(open, connections, 'every connection still held');
    assert.ok(grown < connections * 0.25, `grew ${grown.toFixed(0)} MiB`);
  });

  // Bodies being read share one budget of 256 MiB: past it a body waits a second for room,
  // then is told the server is busy and its connection closes.
  test('bodies of 1 MiB − 1 of 1 MiB, never finished: held up to the body budget', async () => {
    const budget = 256;
    const { grown, held, open } = await measure('1 MiB − 1 unfinished bodies',
      `POST /api/report?id=x HTTP/1.1\r\nHost: x\r\nContent-Length: ${MiB}\r\n\r\n`, MiB - 1);
    assert.equal(open, Math.min(connections, budget), 'bodies held up to the budget');
    const refused = held.filter((s) => s.answer !== '');
    assert.equal(refused.length, connections - open);
    assert.ok(refused.every((s) => /^HTTP\/1\.1 503 [^]*Retry-After: 1\r\n[^]*\r\n\r\nserver busy\n$/.test(s.answer)),
      'the others are told the server is busy');
    assert.ok(grown < budget * 1.5, `grew ${grown.toFixed(0)} MiB`);
  });
});
