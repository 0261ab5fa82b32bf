// The fleet's scenarios, in the order they run on one fleet: each step leaves the fleet as the
// next one expects (a failed step still heals its partition). Both the test (24 hosts) and
// scripts/fleet (any number) run these; every step records its figures in `summary`.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { poll, sleep, formatBytes, formatPercent, repoRoot, OFFLINE_AFTER_MS } from './fleet.mjs';

// The bounds. A host's first report comes one CPU window (1 s) after its agent starts. A cut
// host's request in flight ends by its 30 s limit (CURLOPT_TIMEOUT / CONNECTTIMEOUT) at the
// latest, then the next cycle's report needs the 1 s window: heal ≤ 31 s plus scheduling.
export const APPEAR_MS = 3000;
export const BACK_AFTER_RESTART_MS = 3000;
export const OFFLINE_SLACK_MS = 4000; // past 15 s: the last report's age at the cut, polling
export const HEAL_BOUND_MS = 40_000;
export const FRESH_MS = 4000; // a host that reports every second is never older than this

function onPath(name) {
  return (process.env.PATH || '').split(path.delimiter).some((d) => fs.existsSync(path.join(d, name)));
}

const ms = (v) => `${(v / 1000).toFixed(1)} s`;
const stats = (values) => {
  const v = [...values].sort((a, b) => a - b);
  return { min: v[0], median: v[Math.floor(v.length / 2)], max: v.at(-1) };
};

function mismatch(h, rec) {
  const f = h.fixture;
  const bad = [];
  if (rec.CPUUsage !== f.cpu) bad.push(`CPUUsage ${rec.CPUUsage} != ${f.cpu}`);
  if (rec.RAMUsage !== f.ramUsage) bad.push(`RAMUsage ${rec.RAMUsage} != ${f.ramUsage}`);
  if (rec.RAMTotal !== f.ramTotal) bad.push(`RAMTotal ${rec.RAMTotal} != ${f.ramTotal}`);
  if (rec.Hostname !== h.hostname) bad.push(`Hostname ${rec.Hostname} != ${h.hostname}`);
  if (!(rec.DiskTotal > 0)) bad.push(`DiskTotal ${rec.DiskTotal}`);
  return bad.join(', ');
}

function rowMismatch(h, row) {
  if (!row) return 'no row';
  const f = h.fixture;
  const want = { hostname: h.hostname, cpu: formatPercent(f.cpu), memory: `${formatBytes(f.ramUsage)} / ${formatBytes(f.ramTotal)}` };
  return Object.entries(want).filter(([k, v]) => row[k] !== v).map(([k, v]) => `${k} "${row[k]}" != "${v}"`).join(', ');
}

// watchSilence polls the JSON API and the dashboard until done() or the time is up. Hosts in `live`
// must stay Online, fresh and exact on every poll; hosts in `silent` must turn Offline exactly
// when their last report is 15 s old, and store nothing new after `quietFrom`.
async function watchSilence(f, { live, silent, since, quietFrom, timeoutMs }) {
  const problems = [];
  const offlineAt = new Map();
  const lastSeen = new Map();
  let polls = 0;
  while (Date.now() < since + timeoutMs && offlineAt.size < silent.length) {
    const t0 = Date.now();
    const [agents, page] = await Promise.all([f.agents(), f.dashboard()]);
    polls++;
    for (const h of live) {
      const rec = agents.get(h.id);
      const row = page.rows.get(h.id);
      if (!rec || !row) { problems.push(`${h.id} missing`); continue; }
      if (t0 - rec.seenMs > FRESH_MS) problems.push(`${h.id} last report ${ms(t0 - rec.seenMs)} old`);
      if (row.badge !== 'Online') problems.push(`${h.id} ${row.badge} at ${ms(t0 - since)}`);
      const bad = mismatch(h, rec) || rowMismatch(h, row);
      if (bad) problems.push(`${h.id}: ${bad}`);
    }
    for (const h of silent) {
      const rec = agents.get(h.id);
      const row = page.rows.get(h.id);
      if (!rec || !row) { problems.push(`${h.id} missing`); continue; }
      if (t0 > quietFrom) {
        if (lastSeen.has(h.id) && lastSeen.get(h.id) !== rec.seenMs) problems.push(`${h.id} stored a report while silent`);
        lastSeen.set(h.id, rec.seenMs);
      }
      if (row.badge === 'Offline') {
        if (page.at - rec.seenMs < OFFLINE_AFTER_MS) problems.push(`${h.id} Offline ${ms(page.at - rec.seenMs)} after its last report`);
        if (!offlineAt.has(h.id)) offlineAt.set(h.id, { at: page.at - since, afterLast: page.at - rec.seenMs });
      } else if (t0 - rec.seenMs > OFFLINE_AFTER_MS + 1) {
        problems.push(`${h.id} still Online ${ms(t0 - rec.seenMs)} after its last report`);
      }
    }
    await sleep(250);
  }
  return { problems: [...new Set(problems)], offlineAt, polls };
}

// The alert events a step's hosts raise: a step marks where it starts, waits for the events it
// expects, and then finds exactly those among the ones delivered since its mark.
const ALERT_BOUND_MS = 1000 + 2000 + 2000; // the once-a-second check, a delivery's gathering, slack
const eventName = (e) => `${e.event} ${e.id}`;

export function fleetScenarios(f, { log = console.log, screenshotDir, chromiumPath } = {}) {
  const summary = { hosts: f.n, serverUsage: [] };
  const third = (r) => f.hosts.filter((h) => h.i % 3 === r);
  const cut = third(0);
  const killed = third(1);

  const alertMark = () => f.alertEvents().length;
  const alertsSince = (mark) => f.alertEvents().slice(mark);
  // waitAlerts waits until every one of want ("down fleet-003", ...) has been delivered since mark.
  const waitAlerts = (mark, want, timeoutMs) => poll(() => {
    const got = new Set(alertsSince(mark).map(eventName));
    return want.every((w) => got.has(w));
  }, { timeoutMs, intervalMs: 100 });
  // expectAlerts: the events since mark are exactly want, each host's in the order of want.
  const expectAlerts = (mark, want) => {
    const got = alertsSince(mark).map(eventName);
    assert.deepEqual([...got].sort(), [...want].sort(), 'alert events of the step');
    for (const h of f.hosts) {
      const mine = (list) => list.filter((e) => e.endsWith(` ${h.id}`));
      assert.deepEqual(mine(got), mine(want), `${h.id}'s alert events in order`);
    }
  };

  const recordServer = () => {
    const s = f.server;
    const u = s?.usage();
    if (u) summary.serverUsage.push({ ...u, lifeSeconds: (Date.now() - s.startedAt) / 1000 });
  };

  const steps = [];
  const step = (name, run) => steps.push({ name, run });

  step('the network: every namespace has only its own address on the bridge, no other route', async () => {
    const t0 = Date.now();
    f.setup();
    summary.setupSeconds = (Date.now() - t0) / 1000;
    log(`set up ${f.n} hosts in ${summary.setupSeconds.toFixed(1)} s`);
    assert.deepEqual(f.checkAddresses(), []);
  });

  step(`all ${f.n} hosts appear with their exact CPU and memory figures within 3 s; no alert`, async () => {
    await f.startServer();
    const mark = alertMark();
    // Polled while the agents start, so each host's time counts from its own agent's start.
    const starting = f.startHosts();
    const seen = new Map();
    const wrong = [];
    await poll(async () => {
      const agents = await f.agents();
      const now = Date.now();
      for (const h of f.hosts) {
        const rec = agents.get(h.id);
        if (!rec || !h.agent) continue;
        const bad = mismatch(h, rec);
        if (bad) wrong.push(`${h.id}: ${bad}`);
        else if (!seen.has(h.id)) seen.set(h.id, now - h.agent.startedAt);
      }
      return seen.size === f.n;
    }, { timeoutMs: Math.ceil(f.n / 25) * 300 + APPEAR_MS + 5000, intervalMs: 100 });
    await starting;
    assert.deepEqual([...new Set(wrong)], []);
    assert.deepEqual(f.hosts.filter((h) => !seen.has(h.id)).map((h) => h.id), [], 'hosts that never appeared');
    summary.appear = stats(seen.values());
    log(`appeared after start: median ${ms(summary.appear.median)}, max ${ms(summary.appear.max)}`);
    const slowest = [...seen].sort((x, y) => y[1] - x[1]).slice(0, 5).map(([id, t]) => `${id} ${ms(t)}`);
    assert.ok(summary.appear.max <= APPEAR_MS, `slowest hosts appeared after ${slowest.join(', ')}`);

    const page = await f.dashboard();
    assert.equal(page.online, f.n);
    assert.equal(page.offline, 0);
    assert.equal(page.rows.size, f.n);
    const bad = f.hosts.map((h) => [h.id, rowMismatch(h, page.rows.get(h.id))]).filter(([, b]) => b);
    assert.deepEqual(bad, []);
    expectAlerts(mark, []);
  });

  step(`a third (${cut.length}) partitioned turn Offline after 15 s and raise down, the rest stay Online; healed, they return and raise up`, async () => {
    const live = f.hosts.filter((h) => !cut.includes(h));
    const before = await f.agents();
    const mark = alertMark();
    const since = Date.now();
    f.partition(cut);
    let watched;
    try {
      // A report already on its way when the rules went in may still be stored.
      watched = await watchSilence(f, { live, silent: cut, since, quietFrom: since + 1500,
        timeoutMs: OFFLINE_AFTER_MS + OFFLINE_SLACK_MS + 2000 });
      // The partition holds until every cut host's down has arrived.
      await waitAlerts(mark, cut.map((h) => `down ${h.id}`), OFFLINE_SLACK_MS + ALERT_BOUND_MS);
    } catch (e) {
      f.heal();
      throw e;
    }
    const downAt = new Map(alertsSince(mark).filter((e) => e.event === 'down').map((e) => [e.id, e.atMs - since]));
    summary.alertDown = stats(downAt.values());
    log(`down delivered after the cut: median ${ms(summary.alertDown.median)}, max ${ms(summary.alertDown.max)}`);
    const { problems, offlineAt } = watched;
    const page = await f.dashboard();
    const healAt = Date.now();
    f.heal();
    summary.offline = stats([...offlineAt.values()].map((v) => v.at));
    summary.offlineAfterLast = stats([...offlineAt.values()].map((v) => v.afterLast));
    log(`Offline after the cut: median ${ms(summary.offline.median)}, max ${ms(summary.offline.max)} ` +
        `(after the last report: ${ms(summary.offlineAfterLast.min)}..${ms(summary.offlineAfterLast.max)})`);
    assert.deepEqual(problems, []);
    assert.deepEqual(cut.filter((h) => !offlineAt.has(h.id)).map((h) => h.id), [], 'cut hosts never shown Offline');
    assert.ok(summary.offline.max <= OFFLINE_AFTER_MS + OFFLINE_SLACK_MS, `Offline only ${ms(summary.offline.max)} after the cut`);
    assert.equal(page.offline, cut.length);
    assert.equal(page.online, live.length);
    const now = await f.agents();
    for (const h of live) assert.ok(now.get(h.id).seenMs - before.get(h.id).seenMs >= 10_000, `${h.id} did not keep reporting`);

    // Healed: each cut host is back with its next stored report.
    const back = new Map();
    await poll(async () => {
      const agents = await f.agents();
      const t = Date.now();
      for (const h of cut) if (!back.has(h.id) && agents.get(h.id).seenMs > healAt) back.set(h.id, t - healAt);
      return back.size === cut.length;
    }, { timeoutMs: HEAL_BOUND_MS + 5000, intervalMs: 200 });
    assert.deepEqual(cut.filter((h) => !back.has(h.id)).map((h) => h.id), [], 'cut hosts not back');
    summary.heal = stats(back.values());
    log(`Online after the heal: min ${ms(summary.heal.min)}, median ${ms(summary.heal.median)}, max ${ms(summary.heal.max)}`);
    assert.ok(summary.heal.max <= HEAL_BOUND_MS, `slowest host back after ${ms(summary.heal.max)}`);
    const healed = await f.dashboard();
    assert.equal(healed.online, f.n);
    assert.equal(healed.offline, 0);
    // Each cut host raised down, then up once back; no other host raised anything.
    await waitAlerts(mark, cut.map((h) => `up ${h.id}`), ALERT_BOUND_MS);
    expectAlerts(mark, cut.flatMap((h) => [`down ${h.id}`, `up ${h.id}`]));
  });

  // From this restart on the server keeps its registry in a file, written every second; there
  // is none yet, so the hosts come back here by reporting.
  const keeping = ['-state-file', f.stateFile, '-state-interval', '1s'];
  step('the server killed and restarted: every host back within 3 s, no agent exits, no alert', async () => {
    recordServer();
    const mark = alertMark();
    const old = f.server;
    old.kill('SIGKILL');
    await old.exited;
    await sleep(2000); // agents fail a cycle or two against the closed port
    const s = await f.startServer({ args: keeping });
    const back = new Map();
    await poll(async () => {
      const agents = await f.agents();
      const t = Date.now();
      for (const h of f.hosts) if (!back.has(h.id) && agents.has(h.id)) back.set(h.id, t - s.listeningAt);
      return back.size === f.n;
    }, { timeoutMs: BACK_AFTER_RESTART_MS + 3000, intervalMs: 100 });
    assert.deepEqual(f.hosts.filter((h) => !back.has(h.id)).map((h) => h.id), [], 'hosts not back');
    summary.restart = stats(back.values());
    log(`back after the restart: median ${ms(summary.restart.median)}, max ${ms(summary.restart.max)}`);
    assert.ok(summary.restart.max <= BACK_AFTER_RESTART_MS, `slowest host back after ${ms(summary.restart.max)}`);
    assert.deepEqual(f.hosts.filter((h) => h.agent.exit).map((h) => `${h.id} ${JSON.stringify(h.agent.exit)}`), []);
    const page = await f.dashboard();
    assert.equal(page.online, f.n);
    const bad = f.hosts.map((h) => [h.id, rowMismatch(h, page.rows.get(h.id))]).filter(([, b]) => b);
    assert.deepEqual(bad, []);
    expectAlerts(mark, []);
  });

  const delayed = third(2);
  step(`a third (${delayed.length}) behind links delayed 300 ± 50 ms stay Online with current figures; no alert`, async () => {
    const mark = alertMark();
    const missing = ['vde_switch', 'wirefilter'].filter((t) => !onPath(t));
    if (missing.length > 0) {
      log(`delay skipped: ${missing.join(', ')} not installed (Debian's vde2)`);
      return;
    }
    const plain = f.connectTimes(f.hosts.find((h) => !delayed.includes(h)));
    f.delay(delayed, 300, 50);
    await sleep(3000); // connections in flight recover from the move
    const before = await f.agents();
    const since = Date.now();
    const problems = [];
    while (Date.now() < since + 10_000) {
      const t0 = Date.now();
      const [agents, page] = await Promise.all([f.agents(), f.dashboard()]);
      for (const h of f.hosts) {
        const rec = agents.get(h.id);
        const row = page.rows.get(h.id);
        if (t0 - rec.seenMs > FRESH_MS) problems.push(`${h.id} last report ${ms(t0 - rec.seenMs)} old`);
        if (row?.badge !== 'Online') problems.push(`${h.id} ${row?.badge}`);
        const bad = mismatch(h, rec) || rowMismatch(h, row);
        if (bad) problems.push(`${h.id}: ${bad}`);
      }
      await sleep(500);
    }
    const rtt = f.connectTimes(delayed[0]);
    summary.delay = { plain: stats(plain), delayed: stats(rtt) };
    log(`TCP connect (one round trip): ${plain.map((v) => v.toFixed(1)).join(', ')} ms plain, ` +
        `${rtt.map((v) => v.toFixed(0)).join(', ')} ms delayed`);
    assert.deepEqual([...new Set(problems)], []);
    assert.ok(rtt.length > 0 && summary.delay.delayed.min >= 500, `delayed round trip ${rtt}`);
    const after = await f.agents();
    for (const h of delayed) assert.ok(after.get(h.id).seenMs - before.get(h.id).seenMs >= 5000, `${h.id} did not keep reporting`);
    expectAlerts(mark, []);
  });

  step(`a third (${killed.length}) of the agents SIGKILLed: exactly those turn Offline and raise down`, async () => {
    const live = f.hosts.filter((h) => !killed.includes(h));
    const mark = alertMark();
    const since = Date.now();
    for (const h of killed) h.agent.kill('SIGKILL');
    const exits = await Promise.all(killed.map((h) => h.agent.exited));
    assert.ok(exits.every((e) => e.signal === 'SIGKILL'), JSON.stringify(exits));
    const { problems, offlineAt } = await watchSilence(f, { live, silent: killed, since, quietFrom: since + 1000,
      timeoutMs: OFFLINE_AFTER_MS + OFFLINE_SLACK_MS + 2000 });
    assert.deepEqual(problems, []);
    const page = await f.dashboard();
    const offline = [...page.rows].filter(([, r]) => r.badge === 'Offline').map(([id]) => id).sort();
    assert.deepEqual(offline, killed.map((h) => h.id).sort());
    assert.equal(page.offline, killed.length);
    assert.equal(page.online, live.length);
    summary.killedOffline = stats([...offlineAt.values()].map((v) => v.at));
    assert.deepEqual(live.filter((h) => h.agent.exit).map((h) => h.id), []);
    await waitAlerts(mark, killed.map((h) => `down ${h.id}`), OFFLINE_SLACK_MS + ALERT_BOUND_MS);
    expectAlerts(mark, killed.map((h) => `down ${h.id}`));

    if (screenshotDir) {
      summary.screenshot = await screenshot(f, screenshotDir, chromiumPath, log);
    }
  });

  step(`the server SIGKILLed and restarted with -state-file: every host back, the killed ${killed.length} Offline with their last figures; no alert`, async () => {
    const live = f.hosts.filter((h) => !killed.includes(h));
    const mark = alertMark();
    const before = await f.agents();
    // The killed third's records stopped changing 15 s ago; the file, rewritten every second
    // while the others report, has held them since.
    recordServer();
    const old = f.server;
    old.kill('SIGKILL');
    await old.exited;
    const s = await f.startServer({ args: keeping });
    const loaded = fs.readFileSync(s.logFile, 'utf8').match(/ INFO State loaded path=\S+ agents=(\d+) /);
    assert.equal(Number(loaded?.[1]), f.n, 'agents loaded');
    const at = await f.agents();
    assert.deepEqual(f.hosts.filter((h) => !at.has(h.id)).map((h) => h.id), [], 'hosts missing right after the start');
    const changed = killed.filter((h) => JSON.stringify(at.get(h.id)) !== JSON.stringify(before.get(h.id)));
    assert.deepEqual(changed.map((h) => `${h.id}: ${JSON.stringify(at.get(h.id))} != ${JSON.stringify(before.get(h.id))}`), []);
    // The live ones report to the new server within an interval or two.
    const back = new Map();
    await poll(async () => {
      const agents = await f.agents();
      const t = Date.now();
      for (const h of live) if (!back.has(h.id) && agents.get(h.id).seenMs >= s.startedAt) back.set(h.id, t - s.listeningAt);
      return back.size === live.length;
    }, { timeoutMs: BACK_AFTER_RESTART_MS + 3000, intervalMs: 100 });
    assert.deepEqual(live.filter((h) => !back.has(h.id)).map((h) => h.id), [], 'live hosts not reporting again');
    summary.stateRestart = stats(back.values());
    log(`restart with the state file: ${f.n} hosts listed at once, the live ones reporting again after ` +
        `median ${ms(summary.stateRestart.median)}, max ${ms(summary.stateRestart.max)}`);
    const page = await f.dashboard();
    const offline = [...page.rows].filter(([, r]) => r.badge === 'Offline').map(([id]) => id).sort();
    assert.deepEqual(offline, killed.map((h) => h.id).sort());
    assert.equal(page.online, live.length);
    const bad = f.hosts.map((h) => [h.id, rowMismatch(h, page.rows.get(h.id))]).filter(([, b]) => b);
    assert.deepEqual(bad, []);
    expectAlerts(mark, []);
  });

  step('every other agent stops on SIGTERM with status 0; the API lists every host; no further alert', async () => {
    const mark = alertMark();
    const agents = await f.agents();
    summary.apiHosts = agents.size;
    assert.equal(agents.size, f.n);
    recordServer();
    const live = f.hosts.filter((h) => !killed.includes(h));
    const exits = await Promise.all(live.map((h) => h.agent.stop()));
    assert.deepEqual(exits.filter((e) => e.code !== 0).map((e) => JSON.stringify(e)), []);
    for (const h of live) {
      const last = fs.readFileSync(h.agent.logFile, 'utf8').trim().split('\n').at(-1);
      assert.match(last, / INFO Agent shutting down gracefully$/, h.id);
    }
    // The stop writes the registry once more and exits 0.
    assert.deepEqual(await f.server.stop(), { code: 0, signal: null });
    assert.match(fs.readFileSync(f.server.logFile, 'utf8'), new RegExp(` INFO State file written path=\\S+ agents=${f.n} `));
    expectAlerts(mark, []);
  });

  step('accounting: no stored report lost, surplus within failed cycles, one ERROR per cycle at most', async () => {
    const rows = f.accounting();
    summary.accounting = rows;
    summary.stored = rows.reduce((a, r) => a + r.stored, 0);
    summary.lost = rows.reduce((a, r) => a + r.lost, 0);
    summary.duplicated = rows.reduce((a, r) => a + r.surplus, 0);
    const lines = ['agent        stored  cycles  ok  failed  errors  surplus'];
    for (const r of rows) {
      if (f.n <= 30 || r.surplus > 0 || r.lost > 0) {
        lines.push(`${r.id.padEnd(11)} ${String(r.stored).padStart(7)} ${String(r.sent).padStart(7)} ${String(r.ok).padStart(3)} ` +
          `${String(r.failed).padStart(7)} ${String(r.errors).padStart(7)} ${String(r.surplus).padStart(8)}`);
      }
    }
    lines.push(`total: ${summary.stored} stored, ${summary.lost} lost, surplus ${summary.duplicated}`);
    log(lines.join('\n'));
    assert.deepEqual(rows.filter((r) => r.stored < r.ok).map((r) => `${r.id}: stored ${r.stored} < ok ${r.ok}`), []);
    assert.deepEqual(rows.filter((r) => r.surplus > r.failed).map((r) => `${r.id}: surplus ${r.surplus} > failed ${r.failed}`), []);
    assert.deepEqual(rows.filter((r) => r.maxErrorsInCycle > 1).map((r) => `${r.id}: ${r.maxErrorsInCycle} ERRORs in one cycle`), []);
  });

  return { steps, summary };
}

// screenshot signs in with the default account in Debian's chromium and saves the dashboard.
async function screenshot(f, dir, chromiumPath, log) {
  if (!chromiumPath) {
    log('no chromium: screenshot skipped');
    return null;
  }
  let chromium;
  try {
    ({ chromium } = createRequire(path.join(repoRoot, 'tests', 'e2e', 'package.json'))('playwright-core'));
  } catch {
    log('playwright-core is not installed (tests/e2e): screenshot skipped');
    return null;
  }
  fs.mkdirSync(dir, { recursive: true });
  const browser = await chromium.launch({ executablePath: f.chromiumWrapper(chromiumPath), headless: true });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    page.setDefaultTimeout(15_000);
    await page.goto('http://127.0.0.1:8080/login');
    await page.fill('#username', 'kelpo');
    await page.fill('#password', 'kelpo');
    await Promise.all([page.waitForNavigation(), page.click('button.btn-login')]);
    assert.equal(await page.title(), 'Dashboard - Vantrel');
    const offline = await page.locator('.status-badge', { hasText: 'Offline' }).count();
    assert.equal(offline, f.hosts.filter((h) => h.agent.exit).length, 'Offline badges in the browser');
    const file = path.join(dir, 'fleet.png');
    await page.screenshot({ path: file, fullPage: true });
    log(`screenshot: ${file} (${offline} Offline badges in the browser)`);
    return { file, offline };
  } finally {
    await browser.close();
  }
}

