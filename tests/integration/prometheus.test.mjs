// The metrics path as Debian's Prometheus sees it: every series against GET /api/agents, an
// agent going offline, a rename, promtool's check of the text; deletions across a restart with
// the vanished-agent rule; and the option's refusals.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { bin, rawRequest, request, sleep, startProcess, startServer } from '../support/harness.mjs';
import { promtool, startPrometheus, waitFor } from '../support/prometheus.mjs';

const agents = [
  { id: 'web-1', hostname: 'web-1', cpu: 12.5, ram: [1073741824, 4294967296], disk: [21474836480, 107374182400] },
  { id: 'db.example.org', hostname: 'db', cpu: 100, ram: [1, 2], disk: [0, 0] },
  { id: 'with space', hostname: 'say "hi" \\ back', cpu: 0, ram: [0, 0], disk: [3, 4] },
  { id: 'Ünï-cödé', hostname: 'two\nlines', cpu: 33.3, ram: [2 ** 40, 2 ** 41], disk: [5, 6] },
  { id: 'bad-\uFFFD', query: 'bad-%FF', hex: '6261642dff', hostname: 'h', cpu: 0.01, ram: [7, 8], disk: [9, 10] },
  { id: 'WEB-1', hostname: 'case differs', cpu: 99.9, ram: [11, 12], disk: [13, 14] },
  // Two IDs that the JSON API and the id label show alike; only id_hex keeps them apart.
  { id: 'legit-caf\uFFFD', query: 'legit-caf%E9', hex: '6c656769742d636166e9', hostname: 'h', cpu: 1, ram: [1, 2], disk: [1, 2] },
  { id: 'legit-caf\uFFFD', query: 'legit-caf%E8', hex: '6c656769742d636166e8', hostname: 'h', cpu: 2, ram: [3, 4], disk: [3, 4] },
];

function report(srv, a) {
  const body = JSON.stringify({
    cpu_usage: a.cpu, ram_usage: a.ram[0], ram_total: a.ram[1], disk_usage: a.disk[0], disk_total: a.disk[1],
    timestamp: '2026-12-20T10:00:00Z', hostname: a.hostname,
  });
  return request(`${srv.url}/api/report?id=${a.query ?? encodeURIComponent(a.id)}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body,
  });
}

// unixSeconds reads the JSON form of LastSeen to the nanosecond.
function unixSeconds(rfc3339) {
  const m = /^(.*T\d\d:\d\d:\d\d)(\.\d+)?(Z|[+-]\d\d:\d\d)$/.exec(rfc3339);
  return Date.parse(m[1] + m[3]) / 1000 + Number(`0${m[2] ?? ''}`);
}

const families = {
  vantrel_agent_cpu_usage_ratio: (a) => a.CPUUsage / 100,
  vantrel_agent_memory_used_bytes: (a) => a.RAMUsage,
  vantrel_agent_memory_total_bytes: (a) => a.RAMTotal,
  vantrel_agent_disk_used_bytes: (a) => a.DiskUsage,
  vantrel_agent_disk_total_bytes: (a) => a.DiskTotal,
  vantrel_agent_last_seen_timestamp_seconds: (a) => unixSeconds(a.LastSeen),
  vantrel_agent_online: () => 1,
};

const key = (id, hostname) => JSON.stringify([id, hostname]);

// takeClose removes from values the one that equals want to within rounding; false if none does.
function takeClose(values, want) {
  const i = values.findIndex((v) => Math.abs(v - want) <= Math.abs(want) * 1e-15 + 1e-6);
  return i >= 0 && values.splice(i, 1).length === 1;
}

test('Prometheus scrapes every agent with the values of the JSON API', async (t) => {
  const server = await startServer({ args: ['-metrics-path', '/metrics'] });
  const prom = await startPrometheus([`127.0.0.1:${server.port}`]);
  let keepReporting = false;
  let reporter = Promise.resolve();
  t.after(async () => { keepReporting = false; await reporter; await prom.stop(); await server.stop(); });

  for (const a of agents) assert.equal((await report(server, a)).status, 200);
  const lastReportOfDb = Date.now();
  assert.equal((await request(`${server.url}/api/report?id=x`, { method: 'POST', body: 'nope' })).status, 400);
  const big = await rawRequest(server.port,
    'POST /api/report?id=x HTTP/1.1\r\nHost: t\r\nContent-Length: 2000000\r\n\r\n');
  assert.match(big, /^HTTP\/1\.1 413 /);

  // Once a scrape has seen every report, each series must match the registry.
  await waitFor('a scrape after the reports',
    async () => (await prom.query('vantrel_reports_total{result="stored"}'))[0]?.value === agents.length, 10000);
  const listed = JSON.parse((await request(`${server.url}/api/agents`)).body);
  assert.equal(listed.length, agents.length);
  for (const [name, want] of Object.entries(families)) {
    const series = await prom.query(name);
    assert.equal(series.length, listed.length, name);
    // Records the JSON API shows alike are matched by value.
    const got = new Map();
    for (const s of series) {
      const k = key(s.metric.id, s.metric.hostname);
      got.set(k, [...(got.get(k) ?? []), s.value]);
    }
    for (const a of listed) {
      const values = got.get(key(a.ID, a.Hostname)) ?? [];
      assert.ok(takeClose(values, want(a)), `${name} of ${a.ID}: ${want(a)} not in ${values}`);
    }
  }
  // id_hex is there exactly for the IDs that are not UTF-8, and tells the two alike apart.
  const hexes = (await prom.query('vantrel_agent_cpu_usage_ratio{id_hex!=""}'))
    .map((s) => [s.metric.id_hex, s.value]).sort();
  assert.deepEqual(hexes, agents.filter((a) => a.hex).map((a) => [a.hex, a.cpu / 100]).sort());
  const one = async (expr) => (await prom.query(expr)).map((s) => s.value);
  assert.deepEqual(await one('vantrel_agents'), [agents.length]);
  assert.deepEqual(await one('vantrel_reports_total{result="rejected"}'), [2]);
  assert.deepEqual(await one('vantrel_reports_total{result="unauthorized"}'), [0]);
  assert.deepEqual(await one('vantrel_reports_total{result="limited"}'), [0]);
  assert.deepEqual(await one('vantrel_sessions'), [0]);
  assert.equal((await prom.query('vantrel_build_info'))[0].metric.version.length > 0, true);
  for (const name of ['process_cpu_seconds_total', 'process_resident_memory_bytes', 'process_open_fds',
    'process_max_fds', 'process_start_time_seconds']) {
    assert.equal((await one(name)).length, 1, name);
  }

  const text = await request(`${server.url}/metrics`);
  assert.equal(text.headers['content-type'][0], 'text/plain; version=0.0.4; charset=utf-8');
  const checked = await promtool(['check', 'metrics'], text.body);
  assert.deepEqual(checked, { code: 0, out: '' });
  const logged = server.lines().slice(-2).map((l) => l.replace(/^\S+ \S+ /, ''));
  assert.match(logged[0], /^DEBUG Incoming metrics request method=GET path=\/metrics remoteAddr=127\.0\.0\.1:\d+$/);
  assert.equal(logged[1], `DEBUG All agents retrieved count=${agents.length}`);

  // The others keep reporting; db.example.org has stopped, WEB-1 is renamed (its next report
  // would undo that, so it stops too).
  const reporting = agents.filter((a) => a.id !== 'db.example.org' && a.id !== 'WEB-1');
  keepReporting = true;
  reporter = (async () => {
    for (let i = 0; i < 20 && keepReporting; ++i) {
      for (const a of reporting) await report(server, a).catch(() => {});
      await sleep(2000);
    }
  })();

  const form = { 'Content-Type': 'application/x-www-form-urlencoded' };
  const login = await request(`${server.url}/login`, { method: 'POST', headers: form, body: 'username=kelpo&password=kelpo' });
  const token = /^session_token=([0-9a-f]+);/.exec(login.headers['set-cookie'][0])[1];
  const renamed = await request(`${server.url}/agents/WEB-1/hostname`, {
    method: 'POST', headers: { ...form, Cookie: `session_token=${token}` }, body: 'hostname=web-1%20renamed',
  });
  assert.equal(renamed.status, 303);
  await waitFor('the new host name label', async () => {
    const series = await prom.query('vantrel_agent_online{id="WEB-1"}');
    return series.length === 1 && series[0].metric.hostname === 'web-1 renamed';
  }, 5000);
  assert.deepEqual(await one('vantrel_sessions'), [1]);

  await waitFor('db.example.org offline', async () =>
    (await one('vantrel_agent_online{id="db.example.org"}'))[0] === 0, lastReportOfDb + 20000 - Date.now());
  const online = await prom.query('vantrel_agent_online');
  for (const a of reporting) {
    assert.equal(online.find((s) => s.metric.id === a.id)?.value, 1, a.id);
  }
});

// ruleExpr is the expression of one alert of docs/prometheus/alerts.yml (a "expr: |" block).
function ruleExpr(alert) {
  const lines = fs.readFileSync(new URL('../../docs/prometheus/alerts.yml', import.meta.url), 'utf8').split('\n');
  let at = lines.findIndex((l) => l.trim() === `- alert: ${alert}`);
  while (!lines[at].trim().startsWith('expr: |')) ++at;
  const indent = lines[at].search(/\S/);
  const body = [];
  while (lines[++at].search(/\S/) > indent) body.push(lines[at]);
  return body.join('\n');
}

test('deletions outlive a restart in Prometheus, so only an agent lost with it counts as vanished', async (t) => {
  let server = await startServer({ args: ['-metrics-path', '/metrics'] });
  const prom = await startPrometheus([`127.0.0.1:${server.port}`]);
  t.after(async () => { await prom.stop(); await server.stop(); });
  const ids = ['keeps', 'down', 'back', 'gone-1', 'gone-2'];
  for (const id of ids) assert.equal((await report(server, { ...agents[0], id })).status, 200);
  assert.equal((await report(server, { ...agents[0], query: 'bad-%FF' })).status, 200);

  const form = { 'Content-Type': 'application/x-www-form-urlencoded' };
  const login = await request(`${server.url}/login`, { method: 'POST', headers: form, body: 'username=kelpo&password=kelpo' });
  const cookie = login.headers['set-cookie'][0].split(';')[0];
  const post = (path, body = '') => request(`${server.url}${path}`, { method: 'POST', headers: { ...form, Cookie: cookie }, body });
  const before = Date.now() / 1000;
  assert.equal((await post('/api/agents/bad-%FF/delete')).status, 303);
  assert.equal((await post('/api/agents/back/delete')).status, 303);
  assert.equal((await post('/api/agents/remove-stale', 'agent_ids=gone-1&agent_ids=gone-2&agent_ids=never')).status, 303);
  const after = (Date.now() + 1) / 1000;  // Date.now() counts whole milliseconds
  assert.equal((await report(server, { ...agents[0], id: 'back' })).status, 200);  // back again: no longer deleted

  const deleted = await waitFor('the deletions in a scrape', async () => {
    const series = await prom.query('vantrel_agent_deleted_timestamp_seconds');
    return series.length === 3 && series;
  }, 10000);
  assert.deepEqual(deleted.map((s) => [s.metric.id, s.metric.id_hex, s.metric.hostname]).sort(),
    [['bad-\uFFFD', '6261642dff', undefined], ['gone-1', undefined, undefined], ['gone-2', undefined, undefined]]);
  for (const s of deleted) assert.ok(s.value >= before && s.value <= after, `${s.metric.id}: ${s.value}`);
  assert.deepEqual(await prom.query('vantrel_agent_deleted_timestamp_seconds{id="back"}'), []);

  // A restart forgets every agent and every deletion; keeps reports again, down and back do not.
  const started = (await prom.query('process_start_time_seconds'))[0].value;
  await server.stop();
  server = await startServer({ args: ['-metrics-path', '/metrics'], port: server.port });
  await waitFor('a scrape of the restarted server', async () => {
    assert.equal((await report(server, { ...agents[0], id: 'keeps' })).status, 200);
    return (await prom.query('process_start_time_seconds'))[0]?.value !== started &&
      (await prom.query('vantrel_agent_online{id="keeps"}')).length === 1;
  }, 15000);
  assert.deepEqual(await prom.query('vantrel_agent_deleted_timestamp_seconds'), []);
  const vanished = await prom.query(ruleExpr('VantrelAgentVanished'));
  assert.deepEqual(vanished.map((s) => s.metric.id).sort(), ['back', 'down']);
});

test('without the option the path is unknown, and a path a route has is refused', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const res = await request(`${server.url}/metrics`);
  assert.equal(res.status, 404);
  assert.equal(res.body, '404 page not found\n');

  for (const [value, reason] of [['/api/agents', 'path of an existing route'], ['/agents/web-1', 'path of an existing route'],
    ['metrics', 'must start with "/"']]) {
    const proc = startProcess(bin('server'), ['-port', '0', '-metrics-path', value]);
    const status = await proc.exited;
    assert.equal(status.code, 2, value);
    const lines = proc.stderr().split('\n');
    assert.equal(lines[0], `invalid value "${value}" for flag -metrics-path: ${reason}`);
    assert.equal(lines[1], `Usage of ${bin('server')}:`);
  }
});

test('a report refused for its token counts as unauthorized', async (t) => {
  const fs = await import('node:fs');
  const os = await import('node:os');
  const path = await import('node:path');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-token-'));
  const tokenFile = path.join(dir, 'token');
  fs.writeFileSync(tokenFile, 'secret-token\n', { mode: 0o600 });
  const server = await startServer({ args: ['-metrics-path', '/metrics', '-agent-token-file', tokenFile] });
  t.after(async () => { await server.stop(); fs.rmSync(dir, { recursive: true, force: true }); });
  const body = '{"cpu_usage":1}';
  assert.equal((await request(`${server.url}/api/report?id=a`, { method: 'POST', body })).status, 401);
  assert.equal((await request(`${server.url}/api/report?id=a`, {
    method: 'POST', body, headers: { Authorization: 'Bearer secret-token' },
  })).status, 200);
  const text = (await request(`${server.url}/metrics`)).body;
  assert.match(text, /\nvantrel_reports_total\{result="stored"\} 1\nvantrel_reports_total\{result="rejected"\} 0\nvantrel_reports_total\{result="unauthorized"\} 1\n/);
});
