// Alerts through Debian's Alertmanager, its own process on free ports with a route to a
// receiver of the test: a silent agent fires VantrelAgentDown with its labels and is resolved
// once it reports again; a full disk fires VantrelDiskHigh; an ID that is not UTF-8 keeps its
// id_hex label.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sleep, startServer } from '../support/harness.mjs';
import { report, startReceiver } from '../support/alerts.mjs';
import { startAlertmanager } from '../support/alertmanager.mjs';

const GROUP_WAIT_MS = 1000;

test('Alertmanager fires and resolves the alerts it is sent', async (t) => {
  const receiver = await startReceiver();
  const am = await startAlertmanager(`${receiver.url}/am`, { groupWait: `${GROUP_WAIT_MS / 1000}s` });
  // A zone off UTC by a half hour: the times go out with their offset.
  const srv = await startServer({ args: ['-alert-after', '15s', '-alert-disk', '90', '-alertmanager-url', am.url],
    env: { TZ: 'Asia/Kolkata' } });
  t.after(async () => { await srv.stop(); await am.stop(); await receiver.close(); });

  // Alertmanager's notifications, one alert each: "status alertname id".
  const notified = () => receiver.requests.flatMap((r) => JSON.parse(r.body).alerts
    .map((a) => ({ ...a, line: `${a.status} ${a.labels.alertname} ${a.labels.id}`, at: r.at })));
  const waitNotified = (line, timeoutMs) =>
    receiver.waitFor(line, () => notified().find((a) => a.line === line), timeoutMs);

  assert.equal((await report(srv, 'web-1', { hostname: 'web-1.example' })).status, 200);
  const lastReport = Date.now();
  assert.equal((await report(srv, 'caf%E9', { hostname: 'odd', disk: [95, 100] })).status, 200);

  // The silent agent: within -alert-after, the once-a-second check, the gathering of a
  // delivery and Alertmanager's group wait (and a little for the machine).
  const bound = 15_000 + 1000 + 2000 + GROUP_WAIT_MS + 2000;
  const firing = await waitNotified('firing VantrelAgentDown web-1', bound + 5000);
  assert.ok(firing.at - lastReport <= bound, `notified ${firing.at - lastReport} ms after the last report`);
  assert.deepEqual(firing.labels, { alertname: 'VantrelAgentDown', id: 'web-1', severity: 'critical' });
  assert.equal(firing.annotations.hostname, 'web-1.example');
  assert.equal(firing.annotations.summary, 'web-1.example (id web-1) is down: no report for 15s');
  assert.ok(Math.abs(Date.parse(firing.annotations.last_seen) - lastReport) < 1000);
  assert.match(firing.annotations.last_seen, /\+05:30$/);
  assert.equal(firing.endsAt, '0001-01-01T00:00:00Z');
  const disk = notified().find((a) => a.labels.alertname === 'VantrelDiskHigh');
  assert.deepEqual(disk.labels, { alertname: 'VantrelDiskHigh', id: 'caf\uFFFD', id_hex: '636166e9', severity: 'warning' });
  assert.equal(disk.annotations.summary, 'odd (id caf\uFFFD) disk at 95.0 %');

  // Back: resolved, with the time it ended.
  assert.equal((await report(srv, 'web-1', { hostname: 'web-1.example' })).status, 200);
  const back = Date.now();
  const resolved = await waitNotified('resolved VantrelAgentDown web-1', 15_000);
  assert.equal(resolved.annotations.summary.startsWith('web-1.example (id web-1) is up again after'), true);
  assert.ok(Math.abs(Date.parse(resolved.endsAt) - back) < 1000, resolved.endsAt);
  assert.equal(resolved.startsAt, firing.startsAt);

  // What Alertmanager holds now: the disk alert firing, the down alert ended.
  await sleep(500);
  const held = await am.alerts();
  const byName = Object.fromEntries(held.map((a) => [`${a.labels.alertname} ${a.labels.id}`, a.status.state]));
  assert.equal(byName['VantrelDiskHigh caf\uFFFD'], 'active');
  assert.equal(byName['VantrelAgentDown web-1'], undefined);
  const lines = srv.lines().filter((l) => /Alert delivery/.test(l));
  assert.deepEqual(lines, []);
});
