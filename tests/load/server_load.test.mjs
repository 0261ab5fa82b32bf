// The server under load and misbehaving clients, on loopback: many idle keep-alive
// connections while reports go on, headers one byte at a time, clients that vanish in the
// middle of a request or a page, an oversized body, and SIGTERM with hundreds of requests in
// flight. Every loop is bounded in count and in time.
//
// Needs: an open-file limit of at least VANTREL_LOAD_CONNECTIONS (default 10000) + 512 for
// this process and for the server it starts. tests/CMakeLists.txt runs this file through a
// shell that raises the soft limit to the hard one ("ulimit -n"); with a lower limit the
// idle-connection test is skipped and says so.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execSync } from 'node:child_process';
import http from 'node:http';
import net from 'node:net';
import { startServer, request, sleep } from '../support/harness.mjs';

const connections = Number(process.env.VANTREL_LOAD_CONNECTIONS || 10000);
const fdLimit = Number(execSync('ulimit -n', { shell: '/bin/sh' }).toString().trim()) || 0;
const PREFIX = String.raw`^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} `;

const servers = [];
after(async () => {
  for (const s of servers) await s.stop();
});

async function server() {
  const s = await startServer();
  servers.push(s);
  return s;
}

const reportBody = (n) => JSON.stringify({ cpu_usage: n % 100, ram_usage: n, ram_total: n + 1, hostname: `h${n}` });

// report posts one report through a keep-alive agent and resolves with the status.
function report(agent, port, id, n) {
  return new Promise((resolve, reject) => {
    const body = reportBody(n);
    const req = http.request({ host: '127.0.0.1', port, agent, method: 'POST', path: `/api/report?id=${id}`,
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) } }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// openIdle opens one connection, completes one keep-alive request on it and leaves it idle.
function openIdle(port) {
  return new Promise((resolve, reject) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    let got = '';
    s.setEncoding('latin1');
    s.once('error', reject);
    s.on('connect', () => s.write('GET /api/agents/none HTTP/1.1\r\nHost: x\r\n\r\n'));
    s.on('data', function first(chunk) {
      got += chunk;
      if (got.endsWith('agent not found\n')) {
        s.off('data', first);
        resolve(s);
      }
    });
  });
}

// askAgain sends a second request on a held connection and resolves with its status line.
function askAgain(s) {
  return new Promise((resolve, reject) => {
    let got = '';
    const timer = setTimeout(() => reject(new Error('held connection did not answer')), 10000);
    s.on('data', (chunk) => {
      got += chunk;
      if (got.includes('\r\n\r\n')) {
        clearTimeout(timer);
        resolve(got.slice(0, got.indexOf('\r\n')));
      }
    });
    s.write('GET /api/agents HTTP/1.1\r\nHost: x\r\n\r\n');
  });
}

async function signIn(port) {
  const res = await request(`http://127.0.0.1:${port}/login`, { method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: 'username=kelpo&password=kelpo' });
  assert.equal(res.status, 303);
  return res.headers['set-cookie'][0].split(';')[0];
}

test(`${connections} idle keep-alive connections are held while reports succeed`,
  { skip: fdLimit < connections + 512 && `needs an open-file limit of ${connections + 512}, have ${fdLimit}` },
  async (t) => {
    const s = await server();
    const held = [];
    try {
      const openStart = Date.now();
      for (let i = 0; i < connections; i += 250) {
        const batch = [];
        for (let j = i; j < Math.min(connections, i + 250); j++) batch.push(openIdle(s.port));
        held.push(...(await Promise.all(batch)));
        assert.ok(Date.now() - openStart < 120000, 'opening the connections took over 2 minutes');
      }
      t.diagnostic(`held ${held.length} connections (opened in ${Date.now() - openStart} ms)`);

      // Reports from 32 keep-alive clients for 3 seconds, while every held connection stays open.
      const agent = new http.Agent({ keepAlive: true, maxSockets: 32 });
      const until = Date.now() + 3000;
      let sent = 0;
      const failures = [];
      await Promise.all(Array.from({ length: 32 }, async (_, w) => {
        for (let n = 0; Date.now() < until; n++) {
          const status = await report(agent, s.port, `load-${w}`, n);
          sent++;
          if (status !== 200) failures.push(status);
        }
      }));
      agent.destroy();
      t.diagnostic(`${sent} reports in 3 s (${Math.round(sent / 3)}/s) while holding ${held.length} connections`);
      assert.deepEqual(failures, []);
      assert.ok(sent > 0);

      const list = JSON.parse((await request(`${s.url}/api/agents`)).body);
      assert.equal(list.length, 32);

      // Every 100th held connection still answers a second request.
      const sample = held.filter((_, i) => i % 100 === 0);
      const lines = await Promise.all(sample.map(askAgain));
      assert.deepEqual([...new Set(lines)], ['HTTP/1.1 200 OK']);
    } finally {
      for (const c of held) c.destroy();
    }
    assert.equal(s.exitStatus, null, s.stderr().slice(-2000));
  });

test('headers sent one byte at a time are served, and do not hold up other clients', async (t) => {
  const s = await server();
  const body = reportBody(7);
  const text = `POST /api/report?id=slow-%d HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n` +
    `Content-Length: ${body.length}\r\nConnection: close\r\n\r\n${body}`;
  const slow = (k) => new Promise((resolve, reject) => {
    const bytes = Buffer.from(text.replace('%d', String(k)), 'latin1');
    const sock = net.connect({ port: s.port, host: '127.0.0.1' });
    let got = '';
    let i = 0;
    sock.setEncoding('latin1');
    sock.on('data', (c) => { got += c; });
    sock.on('end', () => resolve(got));
    sock.on('error', reject);
    const timer = setInterval(() => {
      if (i < bytes.length) sock.write(bytes.subarray(i, ++i));
      else clearInterval(timer);
    }, 2);
  });
  const started = Date.now();
  const slowOnes = Array.from({ length: 20 }, (_, k) => slow(k));
  await sleep(100);
  const quick = Date.now();
  assert.equal((await request(`${s.url}/api/agents`)).status, 200);
  const quickMs = Date.now() - quick;
  const answers = await Promise.all(slowOnes);
  t.diagnostic(`20 byte-at-a-time clients took ${Date.now() - started} ms; a normal request meanwhile ${quickMs} ms`);
  for (const a of answers) assert.match(a, /^HTTP\/1\.1 200 OK\r\n[\s\S]*\{"status":"ok"\}\n$/);
  assert.ok(quickMs < 1000, `a normal request waited ${quickMs} ms behind slow clients`);
  assert.equal(JSON.parse((await request(`${s.url}/api/agents`)).body).length, 20);
});

test('clients that close mid-request and mid-page leave the server serving', async (t) => {
  const s = await server();
  const cookie = await signIn(s.port);
  // Enough agents that the dashboard goes out in many chunks.
  const agent = new http.Agent({ keepAlive: true, maxSockets: 16 });
  await Promise.all(Array.from({ length: 16 }, async (_, w) => {
    for (let n = w; n < 1500; n += 16) assert.equal(await report(agent, s.port, `agent-${n}`, n), 200);
  }));
  agent.destroy();

  const body = reportBody(1);
  const partials = [
    'GET /api/ag',
    'GET / HTTP/1.1\r\nHost: x\r\nCook',
    `POST /api/report?id=cut HTTP/1.1\r\nHost: x\r\nContent-Length: ${body.length}\r\n\r\n${body.slice(0, 10)}`,
    'POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\nExpect: 100-continue\r\n\r\nusername=',
  ];
  const cutRequest = (text) => new Promise((resolve) => {
    const sock = net.connect({ port: s.port, host: '127.0.0.1' }, () => {
      sock.write(text, 'latin1', () => setTimeout(() => { sock.destroy(); resolve(); }, 5));
    });
    sock.on('error', resolve);
  });
  const cutPage = () => new Promise((resolve) => {
    const sock = net.connect({ port: s.port, host: '127.0.0.1' }, () => {
      sock.write(`GET / HTTP/1.1\r\nHost: x\r\nCookie: ${cookie}\r\n\r\n`);
    });
    sock.once('data', () => { sock.resetAndDestroy(); resolve(); });
    sock.on('error', resolve);
  });
  let cut = 0;
  for (let round = 0; round < 50; round++) {
    await Promise.all([...partials.map(cutRequest), cutPage(), cutPage()]);
    cut += partials.length + 2;
  }
  t.diagnostic(`${cut} connections cut off (${50 * partials.length} mid-request, 100 mid-page)`);

  const page = await request(`${s.url}/`, { headers: { Cookie: cookie } });
  assert.equal(page.status, 200);
  assert.ok(page.body.endsWith('</html>\n'));
  assert.ok(page.body.length > 100000, `dashboard is ${page.body.length} bytes`);
  assert.equal((await request(`${s.url}/api/agents/cut`)).status, 404, 'a cut-off report stored nothing');
  assert.equal(s.exitStatus, null);
  assert.doesNotMatch(s.stderr(), /Request handler failed/);
});

// sendBig writes head and then up to size bytes in 64 KiB pieces, and resolves with what the
// server sent by the time it closed. Like curl it stops sending once an answer has arrived:
// Node drops unread input when a write fails, so writing on into a closing connection would
// lose the answer on the client's side.
function sendBig(port, head, size) {
  return new Promise((resolve) => {
    const sock = net.connect({ port, host: '127.0.0.1' });
    let got = '';
    let closed = false;
    sock.setEncoding('latin1');
    sock.on('data', (c) => { got += c; });
    sock.on('error', () => {});
    const timer = setTimeout(() => sock.destroy(), 10000);
    sock.on('close', () => { closed = true; clearTimeout(timer); resolve(got); });
    sock.on('connect', async () => {
      const piece = Buffer.alloc(64 * 1024, 0x20);
      await new Promise((r) => sock.write(head, r));
      for (let sent = 0; sent < size && got === '' && !closed && !sock.destroyed; sent += piece.length) {
        await new Promise((r) => sock.write(piece, r));
        await new Promise((r) => setImmediate(r));  // lets an early answer be read
      }
      if (!sock.destroyed) sock.end();
    });
  });
}

test('a 10 MiB body is answered 413 and the server goes on', async () => {
  const s = await server();
  const size = 10 * 1024 * 1024;
  const sized = `POST /api/report?id=big HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: ${size}\r\n\r\n`;
  assert.match(await sendBig(s.port, sized, size), /^HTTP\/1\.1 413 [^\r]*\r\n[\s\S]*\r\n\r\nrequest body too large\n$/);
  const chunked = `POST /api/report?id=big HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n${size.toString(16)}\r\n`;
  assert.match(await sendBig(s.port, chunked, size), /^HTTP\/1\.1 413 /);

  assert.equal((await request(`${s.url}/api/agents/big`)).status, 404);
  assert.equal((await request(`${s.url}/api/agents`)).status, 200);
});

test('SIGTERM with hundreds of requests in flight exits 0 promptly', async (t) => {
  const s = await startServer();
  const cookie = await signIn(s.port);
  const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });
  await Promise.all(Array.from({ length: 400 }, (_, n) => report(agent, s.port, `a-${n}`, n)));
  agent.destroy();

  // 300 clients: pages, reports and half-sent requests, all started before the signal.
  const inFlight = [];
  const socks = [];
  for (let i = 0; i < 300; i++) {
    const sock = net.connect({ port: s.port, host: '127.0.0.1' });
    socks.push(sock);
    inFlight.push(new Promise((resolve) => {
      sock.on('close', resolve);
      sock.on('error', () => {});
      sock.resume();
    }));
    const text = [
      `GET / HTTP/1.1\r\nHost: x\r\nCookie: ${cookie}\r\n\r\n`,
      `POST /api/report?id=late-${i} HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{"cpu_usage":`,
      'GET /api/agents HTTP/1.1\r\nHost: x\r\n\r\n',
    ][i % 3];
    sock.write(text);
  }
  await sleep(50);
  const signalled = Date.now();
  s.kill('SIGTERM');
  const hang = setTimeout(() => s.kill('SIGKILL'), 5000);
  const status = await s.exited;
  clearTimeout(hang);
  const exitMs = Date.now() - signalled;
  await Promise.race([Promise.all(inFlight), sleep(2000)]);
  for (const sock of socks) sock.destroy();
  t.diagnostic(`exit ${JSON.stringify(status)} ${exitMs} ms after SIGTERM with 300 connections in flight`);
  assert.deepEqual(status, { code: 0, signal: null });
  assert.ok(exitMs < 2000, `took ${exitMs} ms to exit`);
  assert.match(s.stderr(), new RegExp(PREFIX + 'INFO Shutting down server', 'm'));
});
