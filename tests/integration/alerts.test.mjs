// Alerts through the webhook, as a receiver of the test sees them: the options and their
// refusals, the events, their document and log lines (alert_delivery.test.mjs: faults).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { bin, request, sleep, startProcess, startServer } from '../support/harness.mjs';
import { deliveredEvents, report, startReceiver } from '../support/alerts.mjs';
import { writeStateFile } from '../support/state.mjs';

const form = { 'Content-Type': 'application/x-www-form-urlencoded' };

async function signIn(srv) {
  const login = await request(`${srv.url}/login`, { method: 'POST', headers: form, body: 'username=kelpo&password=kelpo' });
  const cookie = login.headers['set-cookie'][0].split(';')[0];
  return (path, body = '') => request(`${srv.url}${path}`, { method: 'POST', headers: { ...form, Cookie: cookie }, body });
}

const withoutTime = (lines) => lines.map((l) => l.replace(/^\S+ \S+ /, ''));

test('the alert options: refusals, and nothing new without a target', async () => {
  const refused = [
    [['-alert-after', '14s'], 'invalid value "14s" for flag -alert-after: must be at least 15s'],
    [['-alert-disk', '5'], 'invalid value "5" for flag -alert-disk: must be 0 or from 6 to 100'],
    [['-alert-memory', '101'], 'invalid value "101" for flag -alert-memory: must be 0 or from 6 to 100'],
    [['-alert-webhook', 'ftp://user:SECRET@files.example/x?token=SECRET'],
      'invalid value for flag -alert-webhook: the scheme must be http or https'],
    [['-alertmanager-url', 'https://:SECRET@/?token=SECRET'], 'invalid value for flag -alertmanager-url: the URL names no host'],
    [['-alertmanager-url', 'SECRET'], 'invalid value for flag -alertmanager-url: not a URL'],
  ];
  for (const [args, message] of refused) {
    const p = startProcess(bin('server'), ['-addr', '127.0.0.1', '-port', '0', ...args]);
    const { code } = await p.exited;
    assert.equal(code, 2, args.join(' '));
    assert.equal(p.lines()[0], message);
    assert.ok(!p.stderr().includes('SECRET'), p.stderr());
  }

  // Without a target the server is as it was: no alert families, no alert lines. Thresholds
  // alone say once that they do nothing.
  for (const args of [[], ['-alert-disk', '90', '-alert-after', '30s']]) {
    const srv = await startServer({ args: ['-metrics-path', '/metrics', ...args] });
    assert.equal((await report(srv, 'a', { disk: [99, 100] })).status, 200);
    const metrics = await request(`${srv.url}/metrics`);
    await srv.stop();
    assert.ok(!metrics.body.includes('vantrel_alert_'));
    const alertLines = withoutTime(srv.lines()).filter((l) => /Alert|Agent (down|disk)/.test(l));
    assert.deepEqual(alertLines, args.length === 0 ? []
      : ['WARN Alert options given without -alert-webhook or -alertmanager-url, alerts are off']);
  }
});

test('webhook: each event once, in the order it happened, with its document and log line', async (t) => {
  const receiver = await startReceiver();
  const hook = `${receiver.url}/hook?token=SECRET`;
  const srv = await startServer({ args: ['-alert-after', '15s', '-alert-disk', '90', '-alert-memory', '80',
    '-alert-webhook', hook, '-metrics-path', '/metrics'] });
  t.after(async () => { await srv.stop(); await receiver.close(); });
  const events = () => deliveredEvents(receiver.requests);
  const waitEvents = (what, n) => receiver.waitFor(what, () => events().length >= n && events(), 30_000);
  const target = `http://127.0.0.1:${receiver.port}`;
  await srv.waitForLine(new RegExp(`INFO Alerts on targets=\\[${target.replace(/\./g, '\\.')}\\] alertAfter=15s disk=90 memory=80$`));

  // b fills its disk and its memory, an ID that is not UTF-8 its disk; a reports and goes silent.
  assert.equal((await report(srv, 'a', { hostname: 'web-1' })).status, 200);
  const aLast = Date.now();
  assert.equal((await report(srv, 'b', { disk: [95, 100], ram: [9, 10] })).status, 200);
  assert.equal((await report(srv, 'caf%E9', { hostname: 'odd', disk: [1, 1] })).status, 200);
  let reporting = true;
  const keepReporting = (async () => {
    while (reporting) {
      await report(srv, 'b', { disk: [95, 100], ram: [9, 10] });
      await report(srv, 'caf%E9', { hostname: 'odd', disk: [1, 1] });
      await sleep(1000);
    }
  })();
  t.after(async () => { reporting = false; await keepReporting; });

  let got = await waitEvents('the usage events', 3);
  assert.deepEqual(got.map((e) => `${e.event} ${e.id}`).sort(),
    ['disk_high b', 'disk_high caf\uFFFD', 'memory_high b']);
  const odd = got.find((e) => e.id_hex);
  assert.deepEqual(odd, { event: 'disk_high', id: 'caf\uFFFD', id_hex: '636166e9', hostname: 'odd',
    last_seen: odd.last_seen, at: odd.at, value: 100, text: 'odd (id caf\uFFFD) disk at 100.0 %' });

  got = await waitEvents('a down', 4);
  const down = got[3];
  assert.equal(down.event, 'down');
  const after = Date.parse(down.at) - aLast;
  assert.ok(after >= 15_000 && after <= 16_500, `down ${after} ms after the last report`);
  assert.deepEqual(Object.keys(down), ['event', 'id', 'hostname', 'last_seen', 'at', 'text']);
  assert.equal(down.text, 'web-1 (id a) is down: no report for 15s');
  assert.ok(Math.abs(Date.parse(down.last_seen) - aLast) < 500);
  assert.match(down.last_seen, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$/);

  // Back, a is up; b's disk falls to 85 (not below the line) and then 84; a is renamed, goes
  // silent again and is deleted while down.
  assert.equal((await report(srv, 'a', { hostname: 'web-1' })).status, 200);
  got = await waitEvents('a up', 5);
  assert.equal(got[4].event, 'up');
  assert.match(got[4].text, /^web-1 \(id a\) is up again after 1[5-9]s$/);
  reporting = false;
  await keepReporting;
  assert.equal((await report(srv, 'b', { disk: [85, 100], ram: [9, 10] })).status, 200);
  assert.equal((await report(srv, 'b', { disk: [84, 100], ram: [9, 10] })).status, 200);
  const post = await signIn(srv);
  assert.equal((await post('/agents/a/hostname', 'hostname=renamed')).status, 303);
  got = await waitEvents('b disk ok', 6);
  assert.equal(got[5].text, 'b (id b) disk back to 84.0 %');
  assert.equal(got[5].value, 84);
  got = await waitEvents('a down again, b and the odd one too', 9);
  assert.deepEqual(got.slice(6).map((e) => `${e.event} ${e.hostname}`).sort(),
    ['down b', 'down odd', 'down renamed']);
  assert.equal((await post('/api/agents/a/delete')).status, 303);
  assert.equal((await post('/api/agents/remove-stale', 'agent_ids=b')).status, 303);
  got = await waitEvents('a and b removed', 11);
  assert.deepEqual(got.slice(9).map((e) => e.text).sort(),
    ['b (id b) was removed while down', 'renamed (id a) was removed while down']);

  // Each delivery: a POST of JSON whose text is its events' lines; at most one a second.
  const delivered = receiver.requests;
  for (const r of delivered) {
    assert.equal(r.method, 'POST');
    assert.equal(r.path, '/hook?token=SECRET');
    assert.equal(r.headers['content-type'], 'application/json');
    const doc = JSON.parse(r.body);
    assert.equal(doc.text, doc.events.map((e) => e.text).join('\n'));
  }
  for (let i = 1; i < delivered.length; i++) assert.ok(delivered[i].at - delivered[i - 1].at >= 990);

  const metrics = (await request(`${srv.url}/metrics`)).body;
  for (const [event, n] of [['down', 4], ['up', 1], ['removed', 2], ['disk_high', 2], ['disk_ok', 1],
    ['memory_high', 1], ['memory_ok', 0]]) {
    assert.ok(metrics.includes(`\nvantrel_alert_events_total{event="${event}"} ${n}\n`), `${event} ${n}`);
  }
  assert.ok(metrics.includes(`\nvantrel_alert_deliveries_total{target="${target}",result="ok"} ${delivered.length}\n`));
  assert.ok(metrics.includes(`\nvantrel_alert_deliveries_total{target="${target}",result="failed"} 0\n`));
  assert.ok(metrics.includes(`\nvantrel_alert_events_dropped_total{target="${target}"} 0\n`));
  assert.ok(metrics.includes(`\nvantrel_alert_queue_events{target="${target}"} 0\n`));

  const lines = withoutTime(srv.lines());
  assert.ok(lines.includes(`INFO Agent down agentID=a hostname=web-1 lastSeen=${lines.find((l) => l.startsWith('INFO Agent down agentID=a ')).split('lastSeen=')[1]}`));
  assert.ok(lines.some((l) => /^INFO Agent disk ok agentID=b hostname=b lastSeen=\S+ value=84$/.test(l)));
  assert.ok(lines.some((l) => /^INFO Agent removed while down agentID=a hostname=renamed lastSeen=\S+$/.test(l)));
  assert.ok(!srv.stderr().includes('SECRET'));
  // The delivery threads leave the stop signals to the server's own stop task.
  assert.deepEqual(await srv.stop(), { code: 0, signal: null });
  assert.match(srv.lines().at(-1), / INFO Shutting down server\.\.\.$/);
});

test('agents loaded from the state file count from the start: no burst of down, and no second down', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-alerts-'));
  const file = path.join(dir, 'registry.state');
  const now = Date.now();
  const ago = (ms) => new Date(now - ms).toISOString();
  // Written 10 s ago: was-down had been silent far longer than -alert-after then; live and back
  // had reported 2 s before it.
  writeStateFile(file, [
    { id: 'was-down', lastSeen: ago(600_000) },
    { id: 'live', lastSeen: ago(12_000) },
    { id: 'back', lastSeen: ago(12_000) },
  ], { writtenAt: ago(10_000) });
  const receiver = await startReceiver();
  const srv = await startServer({ args: ['-alert-after', '15s', '-alert-webhook', `${receiver.url}/hook`, '-state-file', file] });
  const started = Date.now();
  t.after(async () => { await srv.stop(); await receiver.close(); fs.rmSync(dir, { recursive: true, force: true }); });
  // was-down and back report again from the start on; live stays silent.
  const again = () => Promise.all(['was-down', 'back'].map((id) => report(srv, id)));
  assert.deepEqual((await again()).map((r) => r.status), [200, 200]);
  const reporting = setInterval(() => again().catch(() => {}), 2000);
  t.after(() => clearInterval(reporting));

  const events = () => deliveredEvents(receiver.requests).map((e) => `${e.event} ${e.id}`);
  await receiver.waitFor('down of live', () => events().includes('down live'), 25_000);
  // live's deadline is counted from the start, not from its report before the restart.
  assert.ok(Date.now() - started >= 14_000, `down after ${Date.now() - started} ms`);
  await sleep(3000);
  clearInterval(reporting);
  assert.deepEqual(events(), ['up was-down', 'down live']);
});
