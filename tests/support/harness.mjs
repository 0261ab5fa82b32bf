// Shared helpers for the integration and browser tests: start the real programs on loopback,
// capture their log lines, and talk HTTP to them (also with raw bytes).
import { spawn } from 'node:child_process';
import net from 'node:net';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// sampleReport is a valid report body as an agent sends it.
export const sampleReport = {
  cpu_usage: 12.5,
  ram_usage: 1073741824,
  ram_total: 4294967296,
  disk_usage: 21474836480,
  disk_total: 107374182400,
  timestamp: '2026-12-20T10:00:00Z',
  hostname: 'web-1',
};

export function bin(name) {
  const dir = process.env.VANTREL_BIN_DIR || path.join(repoRoot, 'build', 'bin');
  return path.join(dir, name);
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

class Proc {
  constructor(child) {
    this.proc = child;
    this.pid = child.pid;
    this._err = '';
    this._waiters = [];
    this.exitStatus = null;
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      this._err += chunk;
      this._wake();
    });
    child.stdout.resume();
    // 'close' rather than 'exit': it comes once stderr is read to its end, so a test that
    // awaits the exit sees every line the process wrote.
    this.exited = new Promise((resolve) => {
      child.on('close', (code, signal) => {
        this.exitStatus = { code, signal };
        this._wake();
        resolve(this.exitStatus);
      });
    });
  }

  stderr() { return this._err; }

  lines() { return this._err.split('\n').filter((l) => l.length > 0); }

  _wake() {
    for (const w of [...this._waiters]) w();
  }

  // Resolves with the first complete stderr line matching re (also one already written).
  waitForLine(re, timeoutMs = 5000) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const lines = this._err.split('\n');
        lines.pop(); // only complete lines
        const hit = lines.find((l) => re.test(l));
        if (hit !== undefined) {
          done();
          resolve(hit);
          return true;
        }
        if (this.exitStatus) {
          done();
          reject(new Error(`process exited (${JSON.stringify(this.exitStatus)}) before a line matched ${re}\n${this._err}`));
          return true;
        }
        return false;
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`no line matched ${re} within ${timeoutMs} ms\n${this._err}`));
      }, timeoutMs);
      const done = () => {
        clearTimeout(timer);
        this._waiters = this._waiters.filter((w) => w !== check);
      };
      if (!check()) this._waiters.push(check);
    });
  }

  kill(signal = 'SIGTERM') {
    if (this.exitStatus === null) this.proc.kill(signal);
  }

  async stop() {
    if (this.exitStatus !== null) return this.exitStatus;
    this.kill('SIGTERM');
    const timer = setTimeout(() => this.kill('SIGKILL'), 5000);
    const status = await this.exited;
    clearTimeout(timer);
    return status;
  }
}

export function startProcess(file, args = [], { env = {} } = {}) {
  const child = spawn(file, args, {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  return new Proc(child);
}

function canConnect(port) {
  return new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// Starts build/bin/server on 127.0.0.1 and a free port and waits until it accepts connections.
export async function startServer({ args = [], env = {}, port, command } = {}) {
  const p = port ?? (await freePort());
  const serverArgs = ['-addr', '127.0.0.1', '-port', String(p), ...args];
  const proc = command
    ? startProcess(command[0], [...command.slice(1), bin('server'), ...serverArgs], { env })
    : startProcess(bin('server'), serverArgs, { env });
  const deadline = Date.now() + 10000;
  while (Date.now() < deadline) {
    if (proc.exitStatus) break;
    if (await canConnect(p)) break;
    await sleep(20);
  }
  proc.port = p;
  proc.url = `http://127.0.0.1:${p}`;
  return proc;
}

// One HTTP request on a fresh connection. headers in the answer: lower-cased name -> values.
// localAddress picks the address the connection comes from (any of 127.0.0.0/8 on loopback).
export function request(url, { method = 'GET', headers = {}, body, localAddress } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers, agent: false, localAddress }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const grouped = {};
        for (let i = 0; i < res.rawHeaders.length; i += 2) {
          const name = res.rawHeaders[i].toLowerCase();
          (grouped[name] ??= []).push(res.rawHeaders[i + 1]);
        }
        resolve({
          status: res.statusCode,
          headers: grouped,
          rawHeaders: res.rawHeaders,
          body: Buffer.concat(chunks).toString('utf8'),
        });
      });
      res.on('error', reject);
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// Sends raw bytes and returns what the server sent back, read until it closes or timeoutMs.
export function rawRequest(port, text, { timeoutMs = 3000 } = {}) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    const s = net.connect({ port, host: '127.0.0.1' });
    const finish = () => {
      clearTimeout(timer);
      s.destroy();
      resolve(Buffer.concat(chunks).toString('latin1'));
    };
    const timer = setTimeout(finish, timeoutMs);
    s.on('connect', () => s.write(typeof text === 'string' ? Buffer.from(text, 'latin1') : text));
    s.on('data', (c) => chunks.push(c));
    s.on('end', finish);
    s.on('close', finish);
    s.on('error', (e) => {
      if (chunks.length > 0 || e.code === 'ECONNRESET') finish();
      else { clearTimeout(timer); reject(e); }
    });
  });
}
