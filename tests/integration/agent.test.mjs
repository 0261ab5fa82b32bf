// The agent against a recording sink and a fake kernel directory: what it sends, what it logs,
// how it starts, fails and stops; and once against the real server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { bin, startServer, startProcess, request, freePort, sleep } from '../support/harness.mjs';

const STAT = 'cpu  10 0 5 80 3 1 1 0 0 0\ncpu0 10 0 5 80 3 1 1 0 0 0\nintr 1 2 3\n';
const MEMINFO = [
  'MemTotal:         800 kB',
  'MemFree:          200 kB',
  'MemAvailable:     600 kB',
  'Buffers:           50 kB',
  'Cached:           300 kB',
  'SReclaimable:      30 kB',
  '',
].join('\n');
const KEYS = ['cpu_usage', 'ram_usage', 'ram_total', 'disk_usage', 'disk_total', 'timestamp', 'hostname'];
const PREFIX = String.raw`^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} `;
const line = (rest) => new RegExp(PREFIX + rest + '$');
const esc = (text) => text.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');

let procDir;
let badProcDir;

before(() => {
  procDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-agent-proc-'));
  fs.writeFileSync(path.join(procDir, 'stat'), STAT);
  fs.writeFileSync(path.join(procDir, 'meminfo'), MEMINFO);
  badProcDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-agent-badproc-'));
  fs.writeFileSync(path.join(badProcDir, 'stat'), STAT);
  fs.writeFileSync(path.join(badProcDir, 'meminfo'), 'MemTotal: lots kB\n');
});

after(() => {
  fs.rmSync(procDir, { recursive: true, force: true });
  fs.rmSync(badProcDir, { recursive: true, force: true });
});

// The agent talks to loopback only, whatever proxies the environment names.
function startAgent(args, { kernelDir = procDir, env = { no_proxy: '*', NO_PROXY: '*' } } = {}) {
  return startProcess(bin('agent'), args, { env: { HOST_PROC: kernelDir, ...env } });
}

// A forward proxy that only records: a proxied request (absolute URL) is answered 200, a
// CONNECT tunnel is refused.
async function startProxySink() {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(req.url);
    req.resume();
    req.on('end', () => res.writeHead(200, { 'Content-Type': 'text/plain' }).end('ok\n'));
  });
  server.on('connect', (req, socket) => {
    seen.push(`CONNECT ${req.url}`);
    socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    seen,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// A sink that records every request and answers with the given status after delayMs, or
// with what answer(request) returns: { status, headers }.
async function startSink({ status = 200, delayMs = 0, answer = () => ({ status }) } = {}) {
  const requests = [];
  let wake = () => {};
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      requests.push({
        method: req.method,
        url: req.url,
        headers: req.headers,
        body: Buffer.concat(chunks).toString('utf8'),
        at: Date.now(),
        remotePort: req.socket.remotePort,
      });
      wake();
      const a = answer(requests.at(-1));
      const headers = { 'Content-Type': 'text/plain', ...a.headers };
      setTimeout(() => res.writeHead(a.status, headers).end('not read\n'), delayMs);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    port,
    requests,
    async waitFor(count, timeoutMs = 8000) {
      const deadline = Date.now() + timeoutMs;
      while (requests.length < count) {
        if (Date.now() > deadline) throw new Error(`sink got ${requests.length} of ${count} requests`);
        await new Promise((resolve) => {
          wake = resolve;
          setTimeout(resolve, 50);
        });
      }
      return requests;
    },
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

const usage = () =>
  `Usage of ${bin('agent')}:\n` +
  '  -ca-file string\n    \tPEM file of the trusted root certificates for https servers, in place of the system\'s\n' +
  '  -id string\n    \tagent ID (auto-generated if empty)\n' +
  '  -interval duration\n    \treporting interval (default 15s)\n' +
  '  -log-level string\n    \tminimum log level: debug, info, warn or error (default "debug")\n' +
  '  -server string\n    \tserver URL (required)\n' +
  '  -token-file string\n    \tfile whose first line is the token sent with every report\n' +
  '  -version\n    \tprint the version and exit\n';

test('reports at once and on every tick, with the exact URL, headers and body', async () => {
  const sink = await startSink();
  const id = 'web#1 +%';
  const started = Date.now();
  const agent = startAgent(['-server', `127.0.0.1:${sink.port}`, '-interval', '1s', '-id', id]);
  try {
    const [first, second] = await sink.waitFor(2);
    const server = `http://127.0.0.1:${sink.port}`;
    for (const r of [first, second]) {
      assert.equal(r.method, 'POST');
      assert.equal(r.url, '/api/report?id=web%231%20%2B%25');
      assert.equal(r.headers['content-type'], 'application/json');
      assert.equal(r.headers.expect, undefined);
      assert.equal(r.headers['content-length'], String(Buffer.byteLength(r.body)));
    }
    // One connection serves every report.
    assert.equal(second.remotePort, first.remotePort);

    assert.match(first.body, /^\{"cpu_usage":[^\s]*\}$/);
    const report = JSON.parse(first.body);
    assert.deepEqual(Object.keys(report), KEYS);
    const root = fs.statfsSync('/');
    assert.equal(report.cpu_usage, 0);
    assert.equal(report.ram_usage, 220 * 1024);
    assert.equal(report.ram_total, 800 * 1024);
    assert.equal(report.disk_total, root.blocks * root.bsize);
    assert.ok(report.disk_usage > 0 && report.disk_usage <= report.disk_total);
    assert.equal(report.hostname, os.hostname());
    assert.match(report.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)$/);
    // The sample is complete after the one-second CPU window.
    const taken = Date.parse(report.timestamp);
    assert.ok(taken >= started + 900 && taken <= first.at, `timestamp ${report.timestamp}`);

    await agent.waitForLine(/Stats reported successfully/);
    const lines = agent.lines();
    assert.match(lines[0], line(esc('INFO Starting agent id="web#1 +%"')));
    assert.match(lines[1], line(esc(`INFO Reporting configuration server=${server} interval=1s`)));
    assert.match(lines[2], line(esc(
      `DEBUG Sending stats report agentID="web#1 +%" url="${server}/api/report?id=web%231%20%2B%25" ` +
      `bodySize=${Buffer.byteLength(first.body)}`)));
    assert.match(lines[3], line(
      esc('DEBUG Stats reported successfully agentID="web#1 +%" cpu=0 ramUsage="220.0 KB" ' +
          'ramTotal="800.0 KB" diskUsage="') + String.raw`\d+\.\d (KB|MB|GB)" diskTotal="\d+\.\d (MB|GB)"`));
  } finally {
    await agent.stop();
    await sink.close();
  }
});

test('a status other than 200 is logged as a failure', async () => {
  const sink = await startSink({ status: 201 });
  const agent = startAgent(['-server', `http://127.0.0.1:${sink.port}/`, '-id', 'it-201']);
  try {
    // With a port given the URL is used as written, trailing slash included.
    const hit = await agent.waitForLine(/Server returned non-OK status/);
    assert.match(hit, line(esc(
      `ERROR Server returned non-OK status agentID=it-201 statusCode=201 ` +
      `url="http://127.0.0.1:${sink.port}//api/report?id=it-201"`)));
    assert.equal(sink.requests[0].url, '//api/report?id=it-201');
    assert.ok(!agent.stderr().includes('Stats reported successfully'));
  } finally {
    await agent.stop();
    await sink.close();
  }
});

test('redirects are followed and the last answer decides', async () => {
  const sink = await startSink({
    answer: (r) => (r.url.startsWith('/api/')
      ? { status: 307, headers: { Location: '/moved/report' } }
      : { status: 200 }),
  });
  const agent = startAgent(['-server', `127.0.0.1:${sink.port}`, '-id', 'it-moved']);
  try {
    await agent.waitForLine(/DEBUG Stats reported successfully agentID=it-moved /);
    const [first, moved] = sink.requests;
    assert.equal(sink.requests.length, 2);
    assert.equal(moved.url, '/moved/report');
    assert.equal(moved.method, 'POST');
    assert.equal(moved.body, first.body);
  } finally {
    await agent.stop();
    await sink.close();
  }
});

test('a 303 to another host is followed with a GET and without the token', async () => {
  const sink = await startSink({
    answer: (r) => (r.url.startsWith('/api/')
      ? { status: 303, headers: { Location: `http://localhost:${sink.port}/elsewhere` } }
      : { status: 200 }),
  });
  const tokenFile = path.join(procDir, 'redirect-token');
  fs.writeFileSync(tokenFile, 's3cret-token\n');
  const agent = startAgent(['-server', `127.0.0.1:${sink.port}`, '-id', 'it-303', '-interval', '1s',
    '-token-file', tokenFile]);
  try {
    await sink.waitFor(4);
    await agent.waitForLine(/DEBUG Stats reported successfully agentID=it-303 /);
    const [first, moved, second, movedAgain] = sink.requests;
    for (const r of [first, second]) {
      assert.equal(r.method, 'POST');
      assert.equal(r.headers.authorization, 'Bearer s3cret-token');
    }
    for (const r of [moved, movedAgain]) {
      assert.equal(r.url, '/elsewhere');
      assert.equal(r.method, 'GET');
      assert.equal(r.headers.authorization, undefined);
      assert.equal(r.headers.host, `localhost:${sink.port}`);
    }
  } finally {
    await agent.stop();
    await sink.close();
  }
});

test('proxies come from the environment in either case, the lower-case name winning', async () => {
  const [a, b, direct] = await Promise.all([startProxySink(), startProxySink(), startSink()]);
  const none = { http_proxy: '', HTTP_PROXY: '', https_proxy: '', HTTPS_PROXY: '', all_proxy: '', ALL_PROXY: '', no_proxy: '', NO_PROXY: '' };
  const cases = [
    { env: { HTTP_PROXY: a.url }, via: a },
    { env: { http_proxy: b.url, HTTP_PROXY: a.url }, via: b },
    { env: { HTTP_PROXY: a.url, all_proxy: b.url }, via: a },
    { env: { ALL_PROXY: a.url }, via: a },
    { env: { all_proxy: b.url, ALL_PROXY: a.url }, via: b },
    { env: { HTTP_PROXY: a.url, NO_PROXY: '127.0.0.1' }, via: direct },
    { env: { HTTP_PROXY: a.url, no_proxy: 'elsewhere.example', NO_PROXY: '127.0.0.1' }, via: a },
    { env: { HTTPS_PROXY: a.url, HTTP_PROXY: b.url }, via: a, https: true },
    { env: { https_proxy: b.url, HTTPS_PROXY: a.url }, via: b, https: true },
  ];
  const runs = cases.map((c, i) => {
    const id = `px-${i}`;
    // An https server is never reached: its proxy is asked for a tunnel to this made-up port.
    const server = c.https ? `https://127.0.0.1:${10000 + i}` : `127.0.0.1:${direct.port}`;
    const wanted = c.https ? `CONNECT 127.0.0.1:${10000 + i}` : `http://127.0.0.1:${direct.port}/api/report?id=${id}`;
    const agent = startAgent(['-server', server, '-interval', '1h', '-id', id], { env: { ...none, ...c.env } });
    return { c, id, wanted, agent };
  });
  try {
    await Promise.all(runs.map((r) => r.agent.waitForLine(/Stats reported successfully|Error reporting stats/, 10000)));
    for (const { c, id, wanted, agent } of runs) {
      const what = `${JSON.stringify(c.env)}${c.https ? ' https' : ''}\n${agent.stderr()}`;
      const directly = direct.requests.filter((r) => r.url === `/api/report?id=${id}`).length;
      assert.equal(directly, c.via === direct ? 1 : 0, what);
      for (const proxy of [a, b]) {
        assert.equal(proxy.seen.filter((u) => u === wanted).length, c.via === proxy ? 1 : 0, what);
      }
    }
  } finally {
    await Promise.all(runs.map((r) => r.agent.stop()));
    await Promise.all([a.close(), b.close(), direct.close()]);
  }
});

test('an unreachable server gives one error per cycle and the loop goes on', async () => {
  const port = await freePort();
  const agent = startAgent(['-server', `127.0.0.1:${port}`, '-interval', '1s', '-id', 'it-down']);
  try {
    const error = line(esc(`ERROR Error reporting stats agentID=it-down url="http://127.0.0.1:${port}/api/report?id=it-down" error=`) + '.+');
    await agent.waitForLine(error);
    await sleep(2500);
    assert.ok(agent.lines().filter((l) => error.test(l)).length >= 2, agent.stderr());
    assert.equal(agent.exitStatus, null);
  } finally {
    await agent.stop();
  }
});

test('a collection failure ends the cycle before anything is sent', async () => {
  const sink = await startSink();
  const agent = startAgent(['-server', `127.0.0.1:${sink.port}`, '-id', 'it-bad'], { kernelDir: badProcDir });
  try {
    const hit = await agent.waitForLine(/Error collecting stats/);
    assert.match(hit, line(esc(`ERROR Error collecting stats agentID=it-bad hostname=${os.hostname()} error=`) + '.*lots.*'));
    assert.equal(sink.requests.length, 0);
  } finally {
    await agent.stop();
    await sink.close();
  }
});

test('SIGTERM during a cycle: the cycle finishes, then the agent exits 0', async () => {
  const sink = await startSink({ delayMs: 500 });
  const agent = startAgent(['-server', `127.0.0.1:${sink.port}`, '-interval', '1h', '-id', 'it-stop']);
  try {
    await agent.waitForLine(/Reporting configuration/);
    await sleep(300); // inside the one-second CPU window of the first cycle
    agent.kill('SIGTERM');
    const status = await agent.exited;
    assert.deepEqual(status, { code: 0, signal: null });
    assert.equal(sink.requests.length, 1);
    const lines = agent.lines();
    assert.match(lines.at(-2), /DEBUG Stats reported successfully agentID=it-stop /);
    assert.match(lines.at(-1), line('INFO Agent shutting down gracefully'));
  } finally {
    await agent.stop();
    await sink.close();
  }
});

test('command lines that stop the agent at start-up', async (t) => {
  const cases = [
    { name: 'missing -server', args: ['-id', 'x'], code: 1, lines: [line('ERROR Server flag is required')] },
    { name: 'positional argument first', args: ['now', '-server', 'hub'], code: 1, lines: [line('ERROR Server flag is required')] },
    { name: 'interval without unit', args: ['-server', 'hub', '-interval', '15'], code: 2,
      stderr: 'invalid value "15" for flag -interval: parse error\n' + usage() },
    { name: 'zero interval', args: ['-server', 'hub', '-interval', '0'], code: 2,
      stderr: 'invalid value "0" for flag -interval: must be greater than zero\n' + usage() },
    { name: 'negative interval', args: ['-server', 'hub', '--interval=-5s'], code: 2,
      stderr: 'invalid value "-5s" for flag -interval: must be greater than zero\n' + usage() },
    { name: 'help', args: ['-h'], code: 0, stderr: usage() },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const agent = startAgent(c.args);
      const status = await agent.exited;
      assert.deepEqual(status, { code: c.code, signal: null });
      if (c.stderr !== undefined) assert.equal(agent.stderr(), c.stderr);
      if (c.lines !== undefined) {
        const lines = agent.lines();
        assert.equal(lines.length, c.lines.length, agent.stderr());
        c.lines.forEach((re, i) => assert.match(lines[i], re));
      }
    });
  }
});

test('a report reaches the real server', { skip: !fs.existsSync(bin('server')) && 'no server program' }, async () => {
  const server = await startServer();
  const agents = [
    startAgent(['-server', server.url, '-interval', '1h', '-id', 'it-real']),
    startAgent(['-server', `127.0.0.1:${server.port}`, '-interval', '1h', '-id', 'web#1 +%']),
  ];
  try {
    await Promise.all(agents.map((a) => a.waitForLine(/Stats reported successfully/, 10000)));

    const one = await request(`${server.url}/api/agents/it-real`);
    assert.equal(one.status, 200, one.body);
    const record = JSON.parse(one.body);
    assert.equal(record.ID, 'it-real');
    assert.equal(record.Hostname, os.hostname());
    assert.equal(record.CPUUsage, 0);
    assert.equal(record.RAMUsage, 220 * 1024);
    assert.equal(record.RAMTotal, 800 * 1024);
    assert.ok(record.DiskTotal > 0);

    // Every byte of an ID with URL meaning arrives as it was given.
    const all = JSON.parse((await request(`${server.url}/api/agents`)).body);
    assert.deepEqual(all.map((r) => r.ID).sort(), ['it-real', 'web#1 +%']);
  } finally {
    await Promise.all(agents.map((a) => a.stop()));
    await server.stop();
  }
});
