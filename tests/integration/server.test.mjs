// The server's JSON API and process interface over real HTTP: reports and queries, the
// router's own answers, the log lines of a report, shutdown on a signal and the exit statuses.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { bin, startServer, startProcess, request, freePort, sleep, sampleReport as sample } from '../support/harness.mjs';

const stamp = '\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d';
const plainText = 'text/plain; charset=utf-8';

function post(srv, target, body) {
  return request(`${srv.url}${target}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body,
  });
}

function exitWithin(proc, ms) {
  return Promise.race([
    proc.exited,
    sleep(ms).then(() => assert.fail(`still running after ${ms} ms\n${proc.stderr()}`)),
  ]);
}

describe('JSON API', () => {
  let server;
  before(async () => {
    server = await startServer();
  });
  after(async () => {
    await server?.stop();
  });

  test('a report is stored, listed and fetched', async () => {
    const res = await post(server, '/api/report?id=web', JSON.stringify(sample));
    assert.equal(res.status, 200);
    assert.deepEqual(res.headers['content-type'], ['application/json']);
    assert.equal(res.body, '{"status":"ok"}\n');

    const one = await request(`${server.url}/api/agents/web?id=other`);
    assert.equal(one.status, 200);
    assert.deepEqual(one.headers['content-type'], ['application/json']);
    assert.match(
      one.body,
      /^\{"ID":"web","Hostname":"web-1","CPUUsage":12\.5,"RAMUsage":1073741824,"RAMTotal":4294967296,"DiskUsage":21474836480,"DiskTotal":107374182400,"LastSeen":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)"\}\n$/,
    );
    const lastSeen = Date.parse(JSON.parse(one.body).LastSeen);
    assert.ok(Math.abs(Date.now() - lastSeen) < 60000, one.body);

    const all = await request(`${server.url}/api/agents`);
    assert.equal(all.status, 200);
    assert.deepEqual(all.headers['content-type'], ['application/json']);
    assert.ok(all.body.endsWith('\n'));
    assert.deepEqual(JSON.parse(all.body).map((a) => a.ID), ['web']);
  });

  test('a successful report logs its steps in order', async () => {
    const from = server.lines().length;
    const res = await post(server, '/api/report?id=logged', JSON.stringify({ ...sample, hostname: 'log host' }));
    assert.equal(res.status, 200);
    await server.waitForLine(/Stats report processed successfully agentID=logged$/);
    // The previous request's last line may still arrive after `from`: start at this one's first.
    const all = server.lines();
    const lines = all.slice(all.findIndex((l, i) => i >= from && / DEBUG Incoming stats report request /.test(l)));
    const want = [
      new RegExp(`^${stamp} DEBUG Incoming stats report request method=POST path=/api/report remoteAddr=127\\.0\\.0\\.1:\\d+$`),
      new RegExp(`^${stamp} DEBUG Updating agent stats agentID=logged hostname="log host" cpu=12\\.5$`),
      new RegExp(`^${stamp} DEBUG Agent stats updated agentID=logged hostname="log host" cpu=12\\.5$`),
      new RegExp(`^${stamp} DEBUG Stats report processed successfully agentID=logged$`),
    ];
    assert.equal(lines.length, want.length, lines.join('\n'));
    lines.forEach((line, i) => assert.match(line, want[i]));
  });

  test('failures get the documented answers', async () => {
    const cases = [
      { method: 'POST', path: '/api/report', body: '{}', status: 400, text: 'missing agent id\n' },
      { method: 'POST', path: '/api/report?id=', body: '{}', status: 400, text: 'missing agent id\n' },
      { method: 'POST', path: '/api/report?id=web', body: '', status: 400, text: 'invalid request body\n' },
      { method: 'POST', path: '/api/report?id=web', body: '[]', status: 400, text: 'invalid request body\n' },
      { method: 'POST', path: '/api/report?id=web', body: '{"ram_total":1.5}', status: 400, text: 'invalid request body\n' },
      { method: 'GET', path: '/api/agents/nope', status: 404, text: 'agent not found\n' },
      { method: 'GET', path: '/api/agents/WEB', status: 404, text: 'agent not found\n' },
      { method: 'GET', path: '/nope', status: 404, text: '404 page not found\n' },
      { method: 'GET', path: '/api/agents/', status: 404, text: '404 page not found\n' },
      { method: 'GET', path: '/api/agents/web/', status: 404, text: '404 page not found\n' },
    ];
    for (const c of cases) {
      const res = await request(`${server.url}${c.path}`, { method: c.method, body: c.body });
      const what = `${c.method} ${c.path} ${c.body ?? ''}`;
      assert.equal(res.status, c.status, what);
      assert.deepEqual(res.headers['content-type'], [plainText], what);
      assert.deepEqual(res.headers['x-content-type-options'], ['nosniff'], what);
      assert.equal(res.body, c.text, what);
    }
  });

  test('wrong methods get 405 with the allowed ones', async () => {
    const cases = [
      { method: 'GET', path: '/api/report', allow: ['POST'] },
      { method: 'POST', path: '/api/agents', allow: ['GET'] },
      { method: 'HEAD', path: '/api/agents', allow: ['GET'] },
      { method: 'DELETE', path: '/api/agents/web', allow: ['GET'] },
      { method: 'PURGE', path: '/api/agents', allow: undefined },
      { method: 'BREW', path: '/nope', allow: undefined },
      { method: 'BREW', path: '/api/agents/web/', allow: undefined },
    ];
    for (const c of cases) {
      const res = await request(`${server.url}${c.path}`, { method: c.method });
      const what = `${c.method} ${c.path}`;
      assert.equal(res.status, 405, what);
      assert.deepEqual(res.headers.allow, c.allow, what);
      assert.equal(res.body, '', what);
    }
  });

  test('a rejected report leaves the stored record as it was', async () => {
    const before = (await request(`${server.url}/api/agents/web`)).body;
    for (const body of ['{"hostname":"evil","ram_total":-1}', '{"hostname":"evil","cpu_usage":"1"}', 'garbage']) {
      assert.equal((await post(server, '/api/report?id=web', body)).status, 400, body);
    }
    assert.equal((await request(`${server.url}/api/agents/web`)).body, before);
  });

  test('negative zero and lone surrogate escapes are stored in their plain forms', async () => {
    const body = String.raw`{"cpu_usage":-0,"hostname":"a\ud800b\udc00\\ud800"}`;
    assert.equal((await post(server, '/api/report?id=odd', body)).status, 200);
    const one = await request(`${server.url}/api/agents/odd`);
    assert.match(one.body, /"CPUUsage":0,/);
    assert.equal(JSON.parse(one.body).Hostname, 'a\ufffdb\ufffd\\ud800');
  });

  test('an agent ID holding "/", "%" or "?" is fetched by its escaped path segment', async () => {
    for (const [id, segment] of [['x/y', 'x%2Fy'], ['x/y', 'x%2fy'], ['50%', '50%25'], ['a?b', 'a%3Fb']]) {
      assert.equal((await post(server, `/api/report?id=${encodeURIComponent(id)}`, '{}')).status, 200);
      const one = await request(`${server.url}/api/agents/${segment}`);
      assert.equal(one.status, 200, segment);
      assert.equal(JSON.parse(one.body).ID, id, segment);
    }
    // Decoded once only: "50%2541" names the ID "50%41", which is not stored.
    assert.equal((await request(`${server.url}/api/agents/50%2541`)).status, 404);
  });

  test('deep nesting in an ignored value is bounded without harm', async () => {
    const nested = (depth) => `{"extra":${'['.repeat(depth)}${']'.repeat(depth)},"hostname":"deep"}`;
    assert.equal((await post(server, '/api/report?id=deep', nested(100))).status, 200);
    const tooDeep = await post(server, '/api/report?id=deep', nested(200000));
    assert.equal(tooDeep.status, 400);
    assert.equal(tooDeep.body, 'invalid request body\n');
    const stored = await request(`${server.url}/api/agents/deep`);
    assert.equal(JSON.parse(stored.body).Hostname, 'deep');
  });
});

describe('process', () => {
  test('start-up logs the listen address first', async () => {
    const server = await startServer();
    try {
      assert.match(
        server.lines()[0],
        new RegExp(`^${stamp} INFO Starting server addr=127\\.0\\.0\\.1:${server.port} url=http://127\\.0\\.0\\.1:${server.port}$`),
      );
    } finally {
      await server.stop();
    }
  });

  test('SIGINT and SIGTERM stop an idle server with status 0', async () => {
    for (const signal of ['SIGINT', 'SIGTERM']) {
      const server = await startServer();
      server.kill(signal);
      assert.deepEqual(await exitWithin(server, 3000), { code: 0, signal: null }, signal);
      assert.match(server.lines().at(-1), new RegExp(`^${stamp} INFO Shutting down server\\.\\.\\.$`));
    }
  });

  test('SIGTERM cuts off a request in progress', async () => {
    const server = await startServer();
    const socket = net.connect({ port: server.port, host: '127.0.0.1' });
    const closed = new Promise((resolve) => socket.on('close', resolve));
    socket.on('error', () => {});
    await new Promise((resolve) => socket.on('connect', resolve));
    // The headers promise a body that never comes, so the request stays open.
    socket.write('POST /api/report?id=slow HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{"cpu');
    await sleep(200);
    server.kill('SIGTERM');
    assert.deepEqual(await exitWithin(server, 2000), { code: 0, signal: null });
    await Promise.race([closed, sleep(2000).then(() => assert.fail('connection stayed open'))]);
    await server.waitForLine(/ INFO Shutting down server\.\.\.$/);
  });

  test('a listen failure is logged after start-up and exits 1', async () => {
    const taken = net.createServer();
    const takenPort = await freePort();
    await new Promise((resolve) => taken.listen(takenPort, '127.0.0.1', resolve));
    try {
      const cases = [
        { args: ['-addr', '127.0.0.1', '-port', 'abc'], addr: '127.0.0.1:abc' },
        { args: ['-addr', '127.0.0.1', '-port', '70000'], addr: '127.0.0.1:70000' },
        { args: ['-addr', '::1', '-port', String(takenPort)], addr: `::1:${takenPort}` },
        { args: ['-addr', '127.0.0.1', '-port', String(takenPort)], addr: `127.0.0.1:${takenPort}` },
      ];
      for (const c of cases) {
        const proc = startProcess(bin('server'), c.args);
        assert.deepEqual(await exitWithin(proc, 5000), { code: 1, signal: null }, c.addr);
        // The start-up lines come before listening is tried; the failure is the last line.
        const lines = proc.lines();
        assert.equal(lines[0].replace(/^\S+ \S+ /, ''), `INFO Starting server addr=${c.addr} url=http://${c.addr}`);
        assert.match(lines.at(-1), new RegExp(`^${stamp} ERROR Server error error=.+`), proc.stderr());
        assert.equal(lines.filter((l) => / ERROR /.test(l)).length, 1, proc.stderr());
      }
    } finally {
      taken.close();
    }
  });

  test('a bracketed IPv6 host and an empty host can be listened on', async () => {
    const port = await freePort();
    const cases = [
      { addr: '[::1]', url: `http://[::1]:${port}` },
      { addr: '', url: `http://127.0.0.1:${port}` },
    ];
    for (const c of cases) {
      const proc = startProcess(bin('server'), ['-addr', c.addr, '-port', String(port)]);
      try {
        await proc.waitForLine(new RegExp(` INFO Starting server addr=${c.addr.replace(/[[\]]/g, '\\$&')}:${port} `));
        let res;
        for (let i = 0; i < 100 && !res; i++) {
          res = await request(`${c.url}/api/agents`).catch(() => sleep(20).then(() => undefined));
        }
        assert.equal(res?.body, '[]\n', c.addr);
      } finally {
        assert.deepEqual(await proc.stop(), { code: 0, signal: null });
      }
    }
  });

  test('the command line decides help and usage errors', async () => {
    const cases = [
      { args: ['-h'], code: 0, first: /^Usage of / },
      { args: ['--help'], code: 0, first: /^Usage of / },
      { args: ['-bogus'], code: 2, first: /^flag provided but not defined: -bogus$/ },
      { args: ['-port'], code: 2, first: /^flag needs an argument: -port$/ },
    ];
    for (const c of cases) {
      const proc = startProcess(bin('server'), c.args);
      assert.deepEqual(await exitWithin(proc, 3000), { code: c.code, signal: null }, c.args.join(' '));
      const text = proc.stderr();
      assert.match(text.split('\n')[0], c.first);
      assert.match(text, /-addr string\n\s+server address \(default "0\.0\.0\.0"\)/);
      assert.match(text, /-port string\n\s+server port \(default "8080"\)/);
      assert.doesNotMatch(text, /Starting server/);
    }
  });
});
