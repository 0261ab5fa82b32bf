// Helpers of the alert tests: a receiver of the server's deliveries (an HTTP server on a free
// loopback port that keeps every request, method, path, headers, body and when, and answers
// as the test says; it can be closed for a while and opened again on the same port), and
// reports with chosen usage figures.
import http from 'node:http';
import { freePort, request, sampleReport, sleep } from './harness.mjs';

// usageReport is a report body with the given host name and disk and memory [used, total].
export function usageReport({ hostname, disk = [10, 100], ram = [10, 100] }) {
  return JSON.stringify({ ...sampleReport, hostname, disk_usage: disk[0], disk_total: disk[1],
    ram_usage: ram[0], ram_total: ram[1] });
}

// report posts one such report for id (given as it goes into the query) to srv.
export function report(srv, id, { hostname = id, disk, ram } = {}) {
  return request(`${srv.url}/api/report?id=${id}`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: usageReport({ hostname, disk, ram }) });
}

export async function startReceiver({ answer = () => 200 } = {}) {
  const port = await freePort();
  const requests = [];
  const sockets = new Set();
  let server = null;
  let waiters = [];
  const wake = () => { for (const w of [...waiters]) w(); };

  const open = () => new Promise((resolve, reject) => {
    server = http.createServer((req, res) => {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => {
        const r = { method: req.method, path: req.url, headers: req.headers, body: Buffer.concat(chunks).toString('utf8'),
          at: Date.now() };
        requests.push(r);
        r.index = requests.length - 1;
        // answer returns a status, or null to leave the request hanging.
        const status = answer(r);
        r.status = status;
        wake();
        if (status !== null) res.writeHead(status, { 'Content-Type': 'text/plain' }).end('ok\n');
      });
    });
    server.keepAliveTimeout = 75_000;
    server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  await open();

  return {
    port,
    url: `http://127.0.0.1:${port}`,
    requests,
    // waitFor resolves once check(requests) is truthy, with its value.
    waitFor(what, check, timeoutMs = 30_000) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => { done(); reject(new Error(`${what}: not within ${timeoutMs} ms (${requests.length} requests)`)); }, timeoutMs);
        const done = () => { clearTimeout(timer); waiters = waiters.filter((w) => w !== attempt); };
        const attempt = () => {
          const v = check(requests);
          if (v) { done(); resolve(v); }
        };
        waiters.push(attempt);
        attempt();
      });
    },
    // close stops listening and drops every connection, hanging requests included.
    async close() {
      if (!server) return;
      const s = server;
      server = null;
      const closed = new Promise((resolve) => s.close(resolve));
      for (const sock of sockets) sock.destroy();
      await closed;
    },
    async reopen() {
      for (let i = 0; ; i++) {
        try { await open(); return; } catch (e) { if (i > 50) throw e; await sleep(100); }
      }
    },
  };
}

// deliveredEvents flattens the events of the webhook deliveries that were answered 2xx.
export function deliveredEvents(requests) {
  return requests.filter((r) => r.status >= 200 && r.status < 300).flatMap((r) => JSON.parse(r.body).events);
}
