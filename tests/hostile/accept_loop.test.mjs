// The accept loop outlives failures to start a connection. The limits are put on the running
// server from outside with prlimit: too few descriptors (accept fails), too little address
// space (a connection or a handler stack cannot be had). Afterwards, with the limits lifted,
// it serves.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import fs from 'node:fs';
import { execFileSync } from 'node:child_process';
import { startServer, request, sleep } from '../support/harness.mjs';

const openSockets = (port, n) => Promise.all(Array.from({ length: n }, () => new Promise((resolve) => {
  const s = net.connect({ port, host: '127.0.0.1' });
  s.on('error', () => {});
  s.once('connect', () => { s.write('GET /api/agents HTTP/1.1\r\nHost: x\r\n\r\n'); resolve(s); });
  s.once('error', () => resolve(s));
})));

function prlimit(pid, resource, soft) {
  execFileSync('prlimit', ['--pid', String(pid), `--${resource}=${soft}:`]);
}

function status(pid, key) {
  const m = new RegExp(`^${key}:\\s+(\\d+)`, 'm').exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]);
}

async function servedWithin(srv, ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    try {
      const r = await Promise.race([request(`${srv.url}/api/agents`), sleep(2000).then(() => null)]);
      if (r?.status === 200) return true;
    } catch { /* not yet */ }
    if (Date.now() > deadline) return false;
    await sleep(100);
  }
}

describe('accept loop', () => {
  let server;
  let sanitized;
  before(async () => {
    server = await startServer();
    sanitized = /lib(asan|ubsan)/.test(fs.readFileSync(`/proc/${server.pid}/maps`, 'utf8'));
  });
  after(async () => { await server?.stop(); });

  test('out of descriptors: accepting pauses and resumes', async (t) => {
    if (sanitized) {
      // The sanitizers test memory through a pipe of their own, which an exhausted descriptor
      // table breaks: they would report faults that are not there.
      t.skip('the sanitizers need descriptors of their own');
      return;
    }
    const hard = /Max open files\s+\d+\s+(\d+)/.exec(fs.readFileSync(`/proc/${server.pid}/limits`, 'utf8'))[1];
    const fds = fs.readdirSync(`/proc/${server.pid}/fd`).length;
    prlimit(server.pid, 'nofile', fds + 5);
    const sockets = await openSockets(server.port, 40);
    await sleep(1500);
    prlimit(server.pid, 'nofile', hard);
    for (const s of sockets) s.destroy();
    assert.ok(await servedWithin(server, 5000), 'serves again');
  });

  test('out of address space: connections fail alone, accepting goes on', async (t) => {
    if (sanitized) {
      t.skip('AddressSanitizer reserves the address space itself');
      return;
    }
    const vmKiB = status(server.pid, 'VmSize');
    prlimit(server.pid, 'as', (vmKiB + 1024) * 1024);
    const sockets = await openSockets(server.port, 60);
    await sleep(1500);
    prlimit(server.pid, 'as', 'unlimited');
    for (const s of sockets) s.destroy();
    assert.ok(await servedWithin(server, 5000), 'serves again');
    // A connection that could not be started is logged once per episode, if any failed.
    assert.ok(server.lines().filter((l) => / WARN Failed to start connection/.test(l)).length <= 1);
    assert.equal(server.exitStatus, null);
  });
});
