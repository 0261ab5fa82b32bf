// Hostile clients against the records, the registry and the browser routes, from outside:
// oversized IDs and host names, a registry filled to its cap, listings that are never read,
// and form posts from another origin. Loopback only; every loop is bounded.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { startServer, request, bin, sleep } from '../support/harness.mjs';
import { nginxBinary, startNginx } from '../support/nginx.mjs';

const form = { 'Content-Type': 'application/x-www-form-urlencoded' };
const json = { 'Content-Type': 'application/json' };

function rssMB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/^VmRSS:\s+(\d+) kB/m.exec(status)[1]) / 1024;
}

async function report(srv, id, hostname = 'h', headers = {}) {
  return request(`${srv.url}/api/report?id=${encodeURIComponent(id)}`, {
    method: 'POST', headers: { ...json, ...headers }, body: JSON.stringify({ cpu_usage: 1, hostname }),
  });
}

// settle returns once every log line of the requests answered so far has been read: the log
// and the answers travel on different pipes, so a line may arrive after its answer.
let settles = 0;
async function settle(srv) {
  const id = `settle-${++settles}`;
  await request(`${srv.url}/api/agents/${id}`);
  await srv.waitForLine(new RegExp(` WARN Agent not found agentID=${id}$`));
}

async function login(srv) {
  const res = await request(`${srv.url}/login`, { method: 'POST', headers: form, body: 'username=kelpo&password=kelpo' });
  assert.equal(res.status, 303);
  return /^(session_token=[0-9a-f]{32});/.exec(res.headers['set-cookie'][0])[1];
}

test('a flood of reports with 1 MiB host names is refused and costs no memory', async () => {
  const srv = await startServer();
  try {
    const count = Number(process.env.VANTREL_FLOOD_REPORTS ?? 10000);
    const prefix = Buffer.from('{"cpu_usage":1,"hostname":"');
    const suffix = Buffer.from('"}');
    const body = Buffer.concat([prefix, Buffer.alloc(1024 * 1024 - prefix.length - suffix.length, 'x'), suffix]);
    const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });
    const statuses = new Map();
    let next = 0;
    const worker = async () => {
      while (next < count) {
        const id = `flood-${next++}`;
        const status = await new Promise((resolve, reject) => {
          const req = http.request(`${srv.url}/api/report?id=${id}`, { method: 'POST', agent, headers: json }, (res) => {
            res.resume();
            res.on('end', () => resolve(res.statusCode));
          });
          req.on('error', reject);
          req.end(body);
        });
        statuses.set(status, (statuses.get(status) ?? 0) + 1);
      }
    };
    await Promise.all(Array.from({ length: 8 }, worker));
    agent.destroy();
    assert.deepEqual([...statuses], [[400, count]]);
    const rss = rssMB(srv.pid);
    console.log(`host-name flood: ${count} x 1 MiB refused, server RSS ${rss.toFixed(1)} MB`);
    assert.ok(rss < 100, `RSS ${rss} MB`);
    assert.equal((await request(`${srv.url}/api/agents`)).body, '[]\n');
    await settle(srv);
    assert.match(srv.stderr(), /ERROR Invalid request body in stats report agentID=flood-0 error="hostname too long: 1048547 bytes, limit 256"/);
  } finally {
    await srv.stop();
  }
});

test('a long agent ID is refused after percent-decoding and logged cut to 64 bytes', async () => {
  const srv = await startServer();
  try {
    const longID = 'é'.repeat(2048); // 4 KiB once decoded, 12 KiB as sent
    const res = await report(srv, longID);
    assert.equal(res.status, 400);
    assert.equal(res.body, 'agent id too long\n');
    assert.equal(res.headers['content-type'][0], 'text/plain; charset=utf-8');
    const line = await srv.waitForLine(/WARN Agent ID too long in stats report/);
    assert.ok(line.endsWith(` WARN Agent ID too long in stats report agentID=${'é'.repeat(32)} remoteAddr=${/remoteAddr=(\S+)$/.exec(line)[1]}`), line);
    assert.equal((await report(srv, 'x'.repeat(256))).status, 200);
    assert.equal((await report(srv, 'x'.repeat(257))).status, 400);
    const list = JSON.parse((await request(`${srv.url}/api/agents`)).body);
    assert.deepEqual(list.map((a) => a.ID), ['x'.repeat(256)]);
  } finally {
    await srv.stop();
  }
});

test('-max-agents refuses new agents with 503, one WARN per episode, known agents go on', async () => {
  const srv = await startServer({ args: ['-max-agents', '3'] });
  try {
    for (const id of ['a', 'b', 'c']) assert.equal((await report(srv, id)).status, 200);
    for (const id of ['d', 'e', 'f']) {
      const res = await report(srv, id);
      assert.equal(res.status, 503);
      assert.equal(res.body, 'agent limit reached\n');
    }
    assert.equal((await report(srv, 'a', 'still-here')).status, 200);
    await settle(srv);
    const warns = () => srv.lines().filter((l) => / WARN Agent limit reached /.test(l));
    assert.equal(warns().length, 1);
    assert.match(warns()[0], / WARN Agent limit reached maxAgents=3 agentID=d$/);

    // A deletion ends the episode: the next new agent fits, the one after starts a new episode.
    const cookie = await login(srv);
    const del = await request(`${srv.url}/api/agents/b/delete`, { method: 'POST', headers: { Cookie: cookie } });
    assert.equal(del.status, 303);
    assert.equal((await report(srv, 'd')).status, 200);
    assert.equal((await report(srv, 'e')).status, 503);
    assert.equal((await report(srv, 'f')).status, 503);
    await settle(srv);
    assert.equal(warns().length, 2);
    const ids = JSON.parse((await request(`${srv.url}/api/agents`)).body).map((a) => a.ID).sort();
    assert.deepEqual(ids, ['a', 'c', 'd']);

    // A rename is bounded like a report.
    const rename = await request(`${srv.url}/agents/a/hostname`, {
      method: 'POST', headers: { ...form, Cookie: cookie }, body: `hostname=${'n'.repeat(257)}`,
    });
    assert.equal(rename.status, 400);
    assert.equal(rename.body, 'Hostname too long\n');
    await settle(srv);
    assert.match(srv.stderr(), / WARN Hostname too long for update agentID=a\n/);
    assert.equal(JSON.parse((await request(`${srv.url}/api/agents/a`)).body).Hostname, 'still-here');
  } finally {
    await srv.stop();
  }
});

test('10 clients that never read the agent list hold little memory and block no one', async (t) => {
  const loader = bin('vantrel_loader');
  if (!fs.existsSync(loader)) {
    t.skip('bench loader not built');
    return;
  }
  const agents = 200000;
  const srv = await startServer();
  const stuck = [];
  try {
    // Run beside the event loop, which must keep draining the server's log pipe.
    const filled = await new Promise((resolve) => {
      const child = spawn(loader, [String(srv.port), String(agents), '16'], { stdio: 'inherit' });
      const timer = setTimeout(() => child.kill(), 120000);
      child.on('exit', (code) => { clearTimeout(timer); resolve(code); });
    });
    assert.equal(filled, 0);
    await sleep(500);
    const before = rssMB(srv.pid);
    for (let i = 0; i < 10; i++) {
      const s = net.connect({ port: srv.port, host: '127.0.0.1' });
      s.on('error', () => {});
      s.on('connect', () => {
        s.write(`GET /api/agents HTTP/1.1\r\nHost: 127.0.0.1:${srv.port}\r\n\r\n`);
        s.pause();
      });
      stuck.push(s);
    }
    // Until the server's writes stall on the full socket buffers.
    let during = 0;
    for (let i = 0; i < 10; i++) {
      await sleep(300);
      during = Math.max(during, rssMB(srv.pid));
    }
    console.log(`agent list: ${agents} agents, RSS ${before.toFixed(1)} MB before, ${during.toFixed(1)} MB with 10 non-reading clients (+${(during - before).toFixed(1)} MB)`);
    assert.ok(during - before <= 50, `10 stalled listings added ${during - before} MB`);

    // Others are still served, and a client that reads gets the whole array, chunked.
    const one = await request(`${srv.url}/api/agents/agent-7`);
    assert.equal(one.status, 200);
    const all = await request(`${srv.url}/api/agents`);
    assert.equal(all.status, 200);
    assert.deepEqual(all.headers['transfer-encoding'], ['chunked']);
    assert.deepEqual(all.headers['content-type'], ['application/json']);
    assert.ok(all.body.endsWith(']\n'));
    assert.equal(JSON.parse(all.body).length, agents);
  } finally {
    for (const s of stuck) s.destroy();
    await srv.stop();
  }
});

test('form posts from another origin change nothing; browser answers carry their headers', async () => {
  const srv = await startServer();
  try {
    assert.equal((await report(srv, 'victim', 'orig')).status, 200);
    const cookie = await login(srv);
    const self = `http://127.0.0.1:${srv.port}`;
    const other = `http://127.0.0.1:${srv.port + 1}`;
    const crossSite = [
      { Origin: other, 'Sec-Fetch-Site': 'same-site' }, // what a browser sends from another port
      { Origin: other },
      { Origin: 'null' },
      { 'Sec-Fetch-Site': 'cross-site' },
    ];
    const posts = [
      ['/api/agents/victim/delete', ''],
      ['/agents/victim/hostname', 'hostname=pwned'],
      ['/api/agents/remove-stale', 'agent_ids=victim'],
      ['/logout', ''],
      ['/login', 'username=kelpo&password=kelpo'],
    ];
    for (const headers of crossSite) {
      for (const [path, body] of posts) {
        const res = await request(`${srv.url}${path}`, { method: 'POST', headers: { ...form, ...headers, Cookie: cookie }, body });
        assert.equal(res.status, 403, `${path} ${JSON.stringify(headers)}`);
        assert.equal(res.body, 'cross-origin request refused\n');
        assert.equal(res.headers['content-type'][0], 'text/plain; charset=utf-8');
        assert.equal(res.headers['set-cookie'], undefined);
      }
    }
    const victim = JSON.parse((await request(`${srv.url}/api/agents/victim`)).body);
    assert.equal(victim.Hostname, 'orig');
    await settle(srv);
    assert.match(srv.stderr(), / WARN Cross-origin request refused method=POST path=\/api\/agents\/victim\/delete remoteAddr=\S+ fetchSite=same-site origin=http:\/\/127\.0\.0\.1:\d+\n/);

    // The same posts from the server's own origin, or with neither header, still work.
    const rename = await request(`${srv.url}/agents/victim/hostname`, {
      method: 'POST', headers: { ...form, Origin: self, Cookie: cookie }, body: 'hostname=renamed',
    });
    assert.equal(rename.status, 303);
    const sameOrigin = await request(`${srv.url}/agents/victim/hostname`, {
      method: 'POST', headers: { ...form, 'Sec-Fetch-Site': 'same-origin', Origin: self, Cookie: cookie }, body: 'hostname=again',
    });
    assert.equal(sameOrigin.status, 303);
    assert.equal(JSON.parse((await request(`${srv.url}/api/agents/victim`)).body).Hostname, 'again');

    // HTML answers may not be framed; browser routes are never cached; the API is as it was.
    const frame = { 'content-security-policy': ["frame-ancestors 'none'"], 'x-frame-options': ['DENY'] };
    const pages = [
      [await request(`${srv.url}/login`), true],
      [await request(`${srv.url}/`, { headers: { Cookie: cookie } }), true],
      [await request(`${srv.url}/agents/victim`, { headers: { Cookie: cookie } }), true],
      [await request(`${srv.url}/`), true], // the session check's redirect, an HTML answer
      [await request(`${srv.url}/agents/victim/hostname`, { method: 'POST', headers: { ...form, Cookie: cookie }, body: 'hostname=' }), false],
    ];
    for (const [res, html] of pages) {
      assert.deepEqual(res.headers['cache-control'], ['no-store'], JSON.stringify(res.headers));
      for (const [name, value] of Object.entries(frame)) {
        assert.deepEqual(res.headers[name], html ? value : undefined, `${res.status} ${name}`);
      }
    }
    const api = await request(`${srv.url}/api/agents`);
    for (const name of ['cache-control', 'content-security-policy', 'x-frame-options']) {
      assert.equal(api.headers[name], undefined);
    }
  } finally {
    await srv.stop();
  }
});

// The README's nginx site (TLS aside: the server sees the same headers either way), with a
// browser's requests as they arrive at https://monitor.example.org/.
test('the browser routes work unchanged behind the README\'s nginx proxy', async (t) => {
  if (!nginxBinary) {
    t.skip('nginx not installed');
    return;
  }
  const srv = await startServer();
  const site = `  server {
    listen 127.0.0.1:PORT;
    server_name monitor.example.org;
    location / {
      proxy_pass http://127.0.0.1:${srv.port};
      proxy_set_header Host $host;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_set_header X-Forwarded-Proto $scheme;
    }
  }`;
  let proxy;
  try {
    let port;
    const via = (p, opts = {}) => request(`http://127.0.0.1:${port}${p}`, {
      ...opts, headers: { Host: 'monitor.example.org', ...opts.headers },
    });
    proxy = await startNginx(site, (p) => { port = p; return via('/login').then((r) => r.status === 200); });
    assert.equal((await report(srv, 'web', 'orig')).status, 200);

    const modern = { Origin: 'https://monitor.example.org', 'Sec-Fetch-Site': 'same-origin' };
    const older = { Origin: 'https://monitor.example.org' }; // no Fetch Metadata
    const signedIn = await via('/login', { method: 'POST', headers: { ...form, ...modern }, body: 'username=kelpo&password=kelpo' });
    assert.equal(signedIn.status, 303);
    assert.deepEqual(signedIn.headers['cache-control'], ['no-store']);
    const cookie = /^(session_token=[0-9a-f]{32});/.exec(signedIn.headers['set-cookie'][0])[1];
    for (const [headers, name] of [[modern, 'one'], [older, 'two']]) {
      const res = await via('/agents/web/hostname', { method: 'POST', headers: { ...form, ...headers, Cookie: cookie }, body: `hostname=${name}` });
      assert.equal(res.status, 303, JSON.stringify(headers));
      assert.equal(JSON.parse((await request(`${srv.url}/api/agents/web`)).body).Hostname, name);
    }
    const page = await via('/', { headers: { Cookie: cookie, 'Sec-Fetch-Site': 'none' } });
    assert.equal(page.status, 200);
    assert.deepEqual(page.headers['x-frame-options'], ['DENY']);

    for (const headers of [{ Origin: 'https://evil.example.org', 'Sec-Fetch-Site': 'cross-site' }, { Origin: 'https://evil.example.org' }]) {
      const res = await via('/api/agents/web/delete', { method: 'POST', headers: { ...form, ...headers, Cookie: cookie } });
      assert.equal(res.status, 403, JSON.stringify(headers));
    }
    assert.equal((await request(`${srv.url}/api/agents/web`)).status, 200);
  } finally {
    await proxy?.stop();
    await srv.stop();
  }
});

// The attack itself, in Debian's chromium: the operator is signed in, then opens a page that
// another port of the same host serves, which auto-submits a delete form to the server and
// tries to frame its dashboard.
test('a page on another port cannot post forms for the signed-in operator nor frame the pages', async (t) => {
  const chromiumPath = (process.env.PATH || '').split(path.delimiter).map((d) => path.join(d, 'chromium')).find((f) => fs.existsSync(f));
  let chromium;
  try {
    const e2e = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'e2e', 'package.json');
    ({ chromium } = createRequire(e2e)('playwright-core'));
  } catch {
    // not installed
  }
  if (!chromium || !chromiumPath) {
    t.skip('chromium or playwright-core not installed');
    return;
  }
  const srv = await startServer();
  const target = `http://127.0.0.1:${srv.port}`;
  const attacker = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    if (req.url === '/frame') {
      res.end(`<!doctype html><iframe id="f" src="${target}/"></iframe>`);
      return;
    }
    res.end(`<!doctype html><form id="f" method="POST" action="${target}/api/agents/victim/delete"></form>
<script>document.getElementById('f').submit()</script>`);
  });
  await new Promise((resolve) => attacker.listen(0, '127.0.0.1', resolve));
  const evil = `http://127.0.0.1:${attacker.address().port}`;
  const browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'] });
  try {
    assert.equal((await report(srv, 'victim', 'orig')).status, 200);
    const page = await browser.newPage();
    await page.goto(`${target}/login`);
    await page.fill('#username', 'kelpo');
    await page.fill('#password', 'kelpo');
    await Promise.all([page.waitForNavigation(), page.click('button.btn-login')]);
    assert.equal(new URL(page.url()).pathname, '/');

    const answer = page.waitForResponse((r) => r.url().endsWith('/api/agents/victim/delete'));
    await page.goto(evil);
    assert.equal((await answer).status(), 403);
    assert.equal((await request(`${target}/api/agents/victim`)).status, 200);
    await settle(srv);
    assert.match(srv.stderr(), / WARN Cross-origin request refused method=POST path=\/api\/agents\/victim\/delete remoteAddr=\S+ fetchSite=same-site origin=http:\/\/127\.0\.0\.1:\d+\n/);

    // The dashboard refuses to render inside the other port's frame.
    await page.goto(`${evil}/frame`);
    await sleep(500);
    const framed = page.frames().find((f) => f !== page.mainFrame());
    const inside = framed ? await framed.content().catch(() => '') : '';
    assert.doesNotMatch(inside, /Vantrel/);
  } finally {
    await browser.close();
    attacker.close();
    await srv.stop();
  }
});
