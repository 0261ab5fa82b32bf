// The fleet in network namespaces, 24 hosts: see scenarios.mjs. Needs root (namespaces,
// nftables); skips with the reason otherwise. The screenshot goes to VANTREL_FLEET_OUT.
import { test, after } from 'node:test';
import fs from 'node:fs';
import path from 'node:path';
import { Fleet, preflight, repoRoot } from './fleet.mjs';
import { fleetScenarios } from './scenarios.mjs';

const hosts = Number(process.env.VANTREL_FLEET_HOSTS || 24);
const outDir = process.env.VANTREL_FLEET_OUT || path.join(repoRoot, 'build', 'fleet');
const chromiumPath = process.env.CHROMIUM || ['/usr/bin/chromium'].find((p) => fs.existsSync(p));
const skip = preflight();
if (skip) console.log(`fleet: skipped: ${skip}`);

const fleet = new Fleet({ hosts, outDir, log: (m) => console.log(m) });
after(() => {
  fleet.teardownSync();
  const left = fleet.leftovers();
  if (left.length > 0) throw new Error(`namespaces left after teardown: ${left.join(' ')}`);
});

test(`a fleet of ${hosts} hosts in network namespaces`, { skip: skip || false, timeout: 170_000 }, async (t) => {
  const { steps } = fleetScenarios(fleet, { log: (m) => { for (const l of String(m).split('\n')) t.diagnostic(l); }, screenshotDir: outDir, chromiumPath });
  // Each step builds on the fleet the one before left: stop at the first failure.
  let failed = false;
  for (const s of steps) {
    await t.test(s.name, { skip: failed && 'an earlier step failed' }, async () => {
      try {
        await s.run();
      } catch (e) {
        failed = true;
        throw e;
      }
    });
  }
});
