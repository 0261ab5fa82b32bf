// scripts/fleet [N]: the fleet's scenarios on N hosts (default 250), one summary table on
// standard output, and the same table in docs/robustness.md when every scenario passed.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Fleet, preflight, repoRoot } from './fleet.mjs';
import { fleetScenarios } from './scenarios.mjs';

const hosts = Number(process.argv[2] || 250);
const writeDoc = !process.argv.includes('--no-doc');
if (!Number.isInteger(hosts) || hosts < 3 || hosts > 1000) {
  console.error('usage: scripts/fleet [N] [--no-doc]   (3 <= N <= 1000)');
  process.exit(2);
}
const skip = preflight();
if (skip) {
  console.log(`fleet: skipped: ${skip}`);
  process.exit(0);
}

const outDir = process.env.VANTREL_FLEET_OUT || path.join(repoRoot, 'build', `fleet-${hosts}`);
const chromiumPath = process.env.CHROMIUM || ['/usr/bin/chromium'].find((p) => fs.existsSync(p));
const log = (m) => console.log(`  ${String(m).split('\n').join('\n  ')}`);
const fleet = new Fleet({ hosts, outDir, log });
const { steps, summary } = fleetScenarios(fleet, { log, screenshotDir: outDir, chromiumPath });

const loadBefore = os.loadavg()[0];
const started = Date.now();
let failed = 0;
for (const s of steps) {
  const t0 = Date.now();
  try {
    await s.run();
    console.log(`ok   ${s.name} (${((Date.now() - t0) / 1000).toFixed(1)} s)`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${s.name}\n${e.stack || e}`);
    break; // each step builds on the one before
  }
}
const loadAfter = os.loadavg()[0];
fleet.teardownSync();
const left = fleet.leftovers();
if (left.length > 0) {
  failed++;
  console.log(`FAIL namespaces left after teardown: ${left.join(' ')}`);
}

const s = (v) => (v === undefined ? 'n/a' : `${(v / 1000).toFixed(1)} s`);
const range = (st) => (st ? `${s(st.median)} (max ${s(st.max)})` : 'n/a');
const cpuSeconds = summary.serverUsage.reduce((a, u) => a + u.cpuSeconds, 0);
const lifeSeconds = summary.serverUsage.reduce((a, u) => a + u.lifeSeconds, 0);
const peakRSS = Math.max(0, ...summary.serverUsage.map((u) => u.peakRSS));
const table = [
  '| hosts | reports stored | lost | duplicated | time to Offline | time to Online after heal | back after server restart | server RSS (peak) | server CPU |',
  '|---|---|---|---|---|---|---|---|---|',
  `| ${summary.apiHosts ?? 'n/a'} | ${summary.stored ?? 'n/a'} | ${summary.lost ?? 'n/a'} | ${summary.duplicated ?? 'n/a'} | ` +
  `${range(summary.offline)} | ${range(summary.heal)} | ${range(summary.restart)} | ` +
  `${(peakRSS / 2 ** 20).toFixed(1)} MiB | ${cpuSeconds.toFixed(1)} s in ${lifeSeconds.toFixed(0)} s (${(100 * cpuSeconds / Math.max(lifeSeconds, 1)).toFixed(1)} % of a core) |`,
].join('\n');
const date = new Date().toISOString().slice(0, 16).replace('T', ' ');
const note = `${hosts} hosts, ${date} UTC, ${((Date.now() - started) / 1000).toFixed(0)} s, ` +
  `${os.cpus().length} cores, load average ${loadBefore.toFixed(1)} at the start and ${loadAfter.toFixed(1)} at the end ` +
  '(the machine was shared with other builds and tests).';
console.log(`\n${table}\n\n${note}`);

if (failed > 0) {
  console.log(`\n${failed} failed (logs in ${fleet.logDir})`);
  process.exit(1);
}
if (writeDoc) {
  const doc = path.join(repoRoot, 'docs', 'robustness.md');
  const text = fs.readFileSync(doc, 'utf8');
  const begin = '<!-- fleet-summary:begin -->';
  const end = '<!-- fleet-summary:end -->';
  const block = `${begin}\n${table}\n\n${note}\n${end}`;
  const i = text.indexOf(begin);
  const j = text.indexOf(end);
  const next = i >= 0 && j > i ? text.slice(0, i) + block + text.slice(j + end.length)
    : `${text.trimEnd()}\n\n${block}\n`;
  fs.writeFileSync(doc, next);
  console.log(`\nsummary written to ${path.relative(process.cwd(), doc) || doc}`);
}
