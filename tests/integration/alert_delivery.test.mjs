// Webhook delivery under faults, as a receiver of the test sees it: a receiver that answers
// 500, hangs past the time limit and refuses connections before it comes back, and ten
// thousand agents going down together.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { request, sleep, startServer } from '../support/harness.mjs';
import { deliveredEvents, report, startReceiver, usageReport } from '../support/alerts.mjs';

const withoutTime = (lines) => lines.map((l) => l.replace(/^\S+ \S+ /, ''));

// keptReport posts a report over agent's kept connections; resolves with the status.
function keptReport(srv, agent, id) {
  return new Promise((resolve, reject) => {
    const req = http.request(`${srv.url}/api/report?id=${id}`, { method: 'POST', agent,
      headers: { 'Content-Type': 'application/json' } }, (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); });
    req.on('error', reject);
    req.end(usageReport({ hostname: id }));
  });
}

test('webhook faults: 500, a hang past the limit, refused connections; then every event once, in order', async (t) => {
  // Attempts 1 and 2 are answered 500, attempt 3 is left hanging; once it is given up, the
  // port is closed for 10 s, then it answers again.
  let attempts = 0;
  const receiver = await startReceiver({ answer: () => (++attempts <= 2 ? 500 : attempts === 3 ? null : 200) });
  const srv = await startServer({ args: ['-alert-after', '15s', '-alert-disk', '50', '-alert-webhook', `${receiver.url}/`,
    '-metrics-path', '/metrics', '-log-level', 'info'] });
  t.after(async () => { await srv.stop(); await receiver.close(); });
  const target = `http://127.0.0.1:${receiver.port}`;

  // One agent's disk crosses the line back and forth: one event per report, numbered by its
  // host name, while the receiver misbehaves.
  let sent = 0;
  let reporting = true;
  const keepReporting = (async () => {
    while (reporting) {
      sent++;
      const high = sent % 2 === 1;
      assert.equal((await report(srv, 'flap', { hostname: `n${sent}`, disk: [high ? 90 : 10, 100] })).status, 200);
      await sleep(400);
    }
  })();
  t.after(async () => { reporting = false; await keepReporting; });

  await receiver.waitFor('the hanging attempt', (rs) => rs.length >= 3, 20_000);
  const hangAt = Date.now();
  await srv.waitForLine(/WARN Alert delivery failed/, 1000);
  // The server gives the attempt up after 10 s; the port then refuses for 10 s.
  await sleep(10_500);
  await receiver.close();
  await sleep(10_000);
  await receiver.reopen();
  await receiver.waitFor('a delivery that works', (rs) => rs.some((r) => r.status === 200), 40_000);
  reporting = false;
  await keepReporting;
  const want = [];
  for (let n = 1; n <= sent; n++) want.push(`${n % 2 === 1 ? 'disk_high' : 'disk_ok'} n${n}`);
  await receiver.waitFor('every event', () => deliveredEvents(receiver.requests).length >= sent, 30_000);
  await sleep(2500);  // and nothing more after that
  assert.deepEqual(deliveredEvents(receiver.requests).map((e) => `${e.event} ${e.hostname}`), want);

  const lines = withoutTime(srv.lines()).filter((l) => /Alert delivery/.test(l));
  assert.deepEqual(lines, [`WARN Alert delivery failed target=${target} status=500`, `INFO Alert delivery works again target=${target}`]);
  // The hang was given up at the 10 s limit, and the attempts in between came 1, 2, 4, ... s apart.
  const works = receiver.requests.find((r) => r.status === 200).at;
  assert.ok(works - hangAt >= 20_000, `worked ${works - hangAt} ms after the hang began`);
  const metrics = (await request(`${srv.url}/metrics`)).body;
  const failed = Number(/vantrel_alert_deliveries_total\{target="[^"]+",result="failed"\} (\d+)/.exec(metrics)[1]);
  assert.ok(failed >= 4 && failed <= 6, `failed ${failed}`);
  assert.ok(metrics.includes(`vantrel_alert_events_dropped_total{target="${target}"} 0\n`));
  assert.ok(metrics.includes(`vantrel_alert_queue_events{target="${target}"} 0\n`));
});

test('ten thousand agents going down together arrive in at most twenty deliveries', async (t) => {
  const receiver = await startReceiver();
  const srv = await startServer({ args: ['-alert-after', '15s', '-alert-webhook', `${receiver.url}/`, '-log-level', 'warn'] });
  t.after(async () => { await srv.stop(); await receiver.close(); });
  const agent = new http.Agent({ keepAlive: true, maxSockets: 32 });
  t.after(() => agent.destroy());
  const n = 10_000;
  const started = Date.now();
  let next = 0;
  await Promise.all(Array.from({ length: 32 }, async () => {
    while (next < n) {
      const i = next++;
      assert.equal(await keptReport(srv, agent, `bulk-${i}`), 200);
    }
  }));
  const reportedIn = Date.now() - started;
  const downs = () => deliveredEvents(receiver.requests).filter((e) => e.event === 'down');
  await receiver.waitFor('every down', () => downs().length >= n, 15_000 + reportedIn + 40_000);
  await sleep(2500);
  const ids = new Set(downs().map((e) => e.id));
  assert.equal(ids.size, n);
  assert.equal(downs().length, n);
  assert.ok(receiver.requests.length <= 20, `${receiver.requests.length} deliveries (reports took ${reportedIn} ms)`);
  for (const r of receiver.requests) assert.ok(JSON.parse(r.body).events.length <= 500);
});
