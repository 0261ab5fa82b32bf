// Clients that ask for the whole registry and then read slowly or not at all, at 100,000
// agents: 500 that never read and 50 that take 1 KiB a second, while 40 others send sign-in
// forms of 1 MiB of empty fields from 40 loopback addresses. Each answer of the whole registry
// holds its snapshot while it streams, so these answers take turns and a slow one is dropped:
// the server's memory stays bounded, the operator's dashboard and the scrapes keep answering,
// and once the clients go the memory goes back to about where it was.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { promisify } from 'node:util';
import { startServer, request, sleep, bin } from '../support/harness.mjs';

const agents = 100_000;
const nonReaders = 500;
const slowReaders = 50;
const formSenders = 40;
const attackMs = 30_000;
const settleMs = 70_000;
const MiB = 1 << 20;

const rssMiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
const askAll = 'GET /api/agents HTTP/1.1\r\nHost: x\r\n\r\n';

// A client of the whole list: one that never reads (pace null), or one that takes pace.bytes
// every pace.everyMs.
function lister(port, pace) {
  const options = { port, host: '127.0.0.1' };
  if (pace) {
    options.onread = { buffer: Buffer.alloc(pace.bytes), callback: () => false };
  }
  const s = net.connect(options);
  s.on('error', () => {});
  s.once('connect', () => s.write(askAll));
  if (pace) {
    const timer = setInterval(() => s.resume(), pace.everyMs);
    s.once('close', () => clearInterval(timer));
  } else {
    s.pause();
  }
  return s;
}

// Sign-in forms of 1 MiB of empty fields, sent again and again from one loopback address until
// stopped; resolves to the statuses received.
function formSender(port, localAddress, stopped) {
  const body = Buffer.from('a&'.repeat(MiB / 2));
  const statuses = [];
  const once = () => new Promise((resolve) => {
    const req = http.request({
      host: '127.0.0.1', port, path: '/login', method: 'POST', agent: false, localAddress,
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'Content-Length': body.length },
    }, (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => { statuses.push(`${res.statusCode} ${text.trim()}`); resolve(); });
    });
    req.on('error', () => { statuses.push('error'); resolve(); });
    req.end(body);
  });
  return (async () => {
    while (!stopped()) await once();
    return statuses;
  })();
}

describe('answers of the whole registry under slow and silent clients', () => {
  let server;
  let cookie;
  before(async () => {
    server = await startServer({ args: ['-log-level', 'warn', '-metrics-path', '/metrics'] });
    await promisify(execFile)(bin('vantrel_loader'), [String(server.port), String(agents), '8']);
    const signIn = await request(`${server.url}/login`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: 'username=kelpo&password=kelpo',
    });
    assert.equal(signIn.status, 303);
    cookie = signIn.headers['set-cookie'][0].split(';')[0];
  });
  after(async () => { await server?.stop(); });

  test('memory stays bounded, the operator and the scrapes are answered, and it comes back', async () => {
    // The registry's own memory, with a page and a list of it made once.
    assert.equal((await request(`${server.url}/`, { headers: { Cookie: cookie } })).status, 200);
    assert.equal((await request(`${server.url}/api/agents`)).status, 200);
    await sleep(1000);
    const base = rssMiB(server.pid);

    let stop = false;
    const clients = [
      ...Array.from({ length: nonReaders }, () => lister(server.port, null)),
      ...Array.from({ length: slowReaders }, () => lister(server.port, { bytes: 1024, everyMs: 1000 })),
    ];
    const senders = Array.from({ length: formSenders },
      (_, i) => formSender(server.port, `127.0.0.${i + 2}`, () => stop));

    let peak = base;
    const pages = [];
    const scrapes = [];
    const started = Date.now();
    while (Date.now() - started < attackMs) {
      peak = Math.max(peak, rssMiB(server.pid));
      const [page, scrape] = await Promise.all([
        request(`${server.url}/`, { headers: { Cookie: cookie } }),
        request(`${server.url}/metrics`),
      ]);
      pages.push(page.status);
      scrapes.push(scrape.status);
      peak = Math.max(peak, rssMiB(server.pid));
      await sleep(500);
    }
    stop = true;
    const statuses = (await Promise.all(senders)).flat();
    for (const s of clients) s.destroy();

    let settled = rssMiB(server.pid);
    const ended = Date.now();
    while (settled > base + 50 && Date.now() - ended < settleMs) {
      await sleep(1000);
      settled = rssMiB(server.pid);
    }
    console.log(`RSS: ${base.toFixed(0)} MiB before, ${peak.toFixed(0)} MiB at most during, ` +
      `${settled.toFixed(0)} MiB ${((Date.now() - ended) / 1000).toFixed(0)} s after; ` +
      `${statuses.length} sign-in forms, ${pages.length} pages and scrapes`);

    assert.ok(peak < 600, `RSS peaked at ${peak.toFixed(0)} MiB`);
    assert.ok(pages.every((s) => s === 200), `dashboard statuses: ${pages}`);
    assert.ok(scrapes.every((s) => s === 200), `scrape statuses: ${scrapes}`);
    assert.ok(statuses.length >= formSenders);
    assert.ok(statuses.every((s) => s === '400 too many form fields'), `sign-in answers: ${[...new Set(statuses)]}`);
    assert.ok(settled <= base + 50, `RSS ${settled.toFixed(0)} MiB after, ${base.toFixed(0)} MiB before`);
  });
});
