// The operator's session in a real browser: Debian chromium, headless, driven by playwright-core.
// The server runs under libfaketime so that its clock (wall and monotonic) can be moved 181 days
// on in the middle of the run, which turns the agents that stopped reporting stale.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { sleep } from '../support/harness.mjs';
import {
  chromiumPath, markPage, outDir, report, signIn, startFakedServer, stillMarked, stopWrapped,
} from './browser.mjs';

async function agentExists(url, id) {
  return (await fetch(`${url}/api/agents/${encodeURIComponent(id)}`)).status === 200;
}

// rowOf is the agents-table row of one agent (the stale card has rows of its own).
function rowOf(page, id) {
  return page.locator('tr', { has: page.locator(`a[href="/agents/${id}"]`) });
}

// Agent IDs with bytes that mean something in a URL, and the path segment the pages write.
const oddIDs = [
  ['rack#7', 'rack%237'],
  ['a?b', 'a%3Fb'],
  ['x/y', 'x%2Fy'],
  ['50%', '50%25'],
  ['edge 3', 'edge%203'],
];

test('operator session in the browser', { timeout: 150_000 }, async (t) => {
  assert.ok(chromiumPath, 'chromium not found on PATH (or set CHROMIUM)');
  fs.mkdirSync(outDir, { recursive: true });
  const server = await startFakedServer();
  const { url } = server;
  const live = ['web-1', 'cache-1'];
  const keepAlive = setInterval(() => {
    for (const id of live) report(url, id, `${id}.lan`).catch(() => {});
  }, 2000);

  const browser = await chromium.launch({ executablePath: chromiumPath, headless: true });
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.setDefaultTimeout(10_000);
  try {
    for (const id of live) await report(url, id, `${id}.lan`);
    const quietSince = Date.now();
    await report(url, 'db-1', 'db-1.lan', { cpu_usage: 91.2 });
    await report(url, 'tmp-1', 'tmp-1.lan');
    await report(url, 'legacy-1', 'legacy-1.lan', { cpu_usage: 0, ram_total: 0, disk_total: 0, ram_usage: 0, disk_usage: 0 });
    await report(url, 'legacy-2', 'legacy-2.lan');
    await report(url, 'legacy-3', 'legacy-3.lan');
    for (const [id] of oddIDs) await report(url, id, `${id}.lan`);

    await t.test('the login page refuses a wrong password, then signs in', async () => {
      await page.goto(`${url}/`);
      assert.equal(new URL(page.url()).pathname, '/login');
      assert.equal(await page.title(), 'Login - Vantrel');
      assert.equal(await page.locator('.error').count(), 0);
      await page.screenshot({ path: path.join(outDir, 'login.png') });

      await signIn(page, url, 'wrong');
      assert.equal(new URL(page.url()).pathname, '/login');
      assert.equal((await page.locator('.error').textContent()).trim(), 'Invalid credentials');
      assert.equal(await page.inputValue('#password'), '');

      await signIn(page, url);
      assert.equal(new URL(page.url()).pathname, '/');
      assert.equal(await page.title(), 'Dashboard - Vantrel');
    });

    await t.test('the dashboard reloads itself and shows live agents online', async () => {
      assert.equal(await rowOf(page, 'late-1').count(), 0);
      await report(url, 'late-1', 'late-1.lan');
      live.push('late-1');
      // No reload from the test: the page's own 5-second refresh brings the new row.
      await rowOf(page, 'late-1').waitFor({ timeout: 8_000 });
      const badge = rowOf(page, 'web-1').locator('.status-badge');
      assert.equal((await badge.textContent()).trim(), 'Online');
      assert.match(await badge.getAttribute('class'), /status-green/);
    });

    await t.test('an agent page shows its usage bars', async () => {
      await page.click('a[href="/agents/web-1"]');
      await page.waitForURL(`${url}/agents/web-1`);
      assert.equal(await page.title(), 'web-1.lan - Vantrel');
      const fills = page.locator('.progress-fill');
      assert.equal(await fills.count(), 3);
      const styles = await fills.evaluateAll((els) => els.map((e) => [e.getAttribute('style'), e.className]));
      assert.deepEqual(styles, [
        ['width: 45.7%;', 'progress-fill'],
        ['width: 75.0%;', 'progress-fill progress-medium'],
        ['width: 20.0%;', 'progress-fill'],
      ]);
      assert.match(await page.locator('.container').innerText(), /3\.00 GB \/ 4\.00 GB/);
      await page.screenshot({ path: path.join(outDir, 'agent.png'), fullPage: true });
    });

    await t.test('renaming an agent changes its heading', async () => {
      await page.goto(`${url}/agents/db-1`);
      await page.fill('#hostname', 'db-primary');
      await Promise.all([page.waitForNavigation(), page.click('button.btn-primary')]);
      assert.equal(new URL(page.url()).pathname, '/agents/db-1');
      assert.equal((await page.locator('h2').first().textContent()).trim(), 'db-primary');
      assert.equal(await page.inputValue('#hostname'), 'db-primary');
    });

    await t.test('deleting asks first: cancel keeps the agent, accept removes it', async () => {
      await page.goto(`${url}/agents/tmp-1`);
      const messages = [];
      page.once('dialog', (d) => { messages.push(d.message()); d.dismiss(); });
      await page.click('button.btn-danger');
      await sleep(300);
      assert.equal(new URL(page.url()).pathname, '/agents/tmp-1');
      assert.ok(await agentExists(url, 'tmp-1'));

      page.once('dialog', (d) => { messages.push(d.message()); d.accept(); });
      await Promise.all([page.waitForURL(`${url}/`), page.click('button.btn-danger')]);
      assert.equal(await rowOf(page, 'tmp-1').count(), 0);
      assert.equal(await agentExists(url, 'tmp-1'), false);
      assert.deepEqual(messages, Array(2).fill('Are you sure you want to remove this agent? This action cannot be undone.'));
    });

    await t.test('agents whose IDs hold URL characters are opened, renamed and deleted', async () => {
      for (const [id, segment] of oddIDs) {
        const href = `/agents/${segment}`;
        await page.goto(`${url}/`);
        await Promise.all([page.waitForURL(`${url}${href}`), page.click(`a[href="${href}"]`)]);
        assert.equal(await page.title(), `${id}.lan - Vantrel`, id);
        assert.equal(await page.locator('form', { has: page.locator('#hostname') }).getAttribute('action'), `${href}/hostname`);
        assert.equal(await page.getAttribute('form[onsubmit]', 'action'), `/api/agents/${segment}/delete`);

        await page.fill('#hostname', `renamed ${id}`);
        await Promise.all([page.waitForNavigation(), page.click('button.btn-primary')]);
        assert.equal(new URL(page.url()).pathname, href, id);
        assert.equal((await page.locator('h2').first().textContent()).trim(), `renamed ${id}`);

        page.once('dialog', (d) => d.accept());
        await Promise.all([page.waitForURL(`${url}/`), page.click('button.btn-danger')]);
        assert.equal(await agentExists(url, id), false, id);
        assert.equal(await page.locator(`a[href="${href}"]`).count(), 0, id);
      }
    });

    await t.test('the reload waits while the hostname box is in use', async () => {
      await page.goto(`${url}/agents/web-1`);
      await markPage(page);
      await page.fill('#hostname', 'typed, not sent');
      await sleep(8_000);
      assert.ok(await stillMarked(page), 'the page reloaded under the operator');
      assert.equal(await page.inputValue('#hostname'), 'typed, not sent');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'hostname');

      // Back to the served value and on to the button: the page is live again.
      await page.fill('#hostname', 'web-1.lan');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.tagName), 'BUTTON');
      // The reload's own load: the page notes the focused button in its history entry just
      // before, which counts as a navigation of its own.
      await page.waitForEvent('load', { timeout: 8_000 });
      assert.equal(new URL(page.url()).pathname, '/agents/web-1');
      assert.equal(await page.inputValue('#hostname'), 'web-1.lan');
    });

    await t.test('without script the pages still reload every 5 seconds', async () => {
      const context = await browser.newContext({ javaScriptEnabled: false });
      try {
        const plain = await context.newPage();
        await signIn(plain, url);
        assert.equal(new URL(plain.url()).pathname, '/');
        await plain.waitForNavigation({ timeout: 8_000 });
        assert.equal(new URL(plain.url()).pathname, '/');
      } finally {
        await context.close();
      }
    });

    await t.test('an agent without reports turns offline after 15 seconds', async () => {
      const wait = 15_000 - (Date.now() - quietSince);
      if (wait > 0) await sleep(wait);
      await page.goto(`${url}/`);
      const quiet = rowOf(page, 'db-1').locator('.status-badge');
      await quiet.filter({ hasText: 'Offline' }).waitFor({ timeout: 8_000 });
      assert.match(await quiet.getAttribute('class'), /status-red/);
      assert.equal((await rowOf(page, 'web-1').locator('.status-badge').textContent()).trim(), 'Online');
      assert.equal(await page.locator('#select-all').count(), 0);
    });

    await t.test('half a year later the silent agents are stale and can be removed', async () => {
      // db-1 has been renamed and checked; delete it so that only the legacy agents go stale.
      page.once('dialog', (d) => d.accept());
      await page.goto(`${url}/agents/db-1`);
      await Promise.all([page.waitForURL(`${url}/`), page.click('button.btn-danger')]);

      server.setClock('+181d');
      await Promise.all(live.map((id) => report(url, id, `${id}.lan`)));
      // The session was opened 181 days ago by the server's clock: it has expired.
      await page.goto(`${url}/`);
      assert.equal(new URL(page.url()).pathname, '/login');
      await signIn(page, url);
      assert.equal(new URL(page.url()).pathname, '/');
      assert.match(await page.locator('.alert-warning').innerText(), /3 agent\(s\) haven't reported for 6\+ months/);

      const boxes = page.locator('.agent-checkbox');
      assert.equal(await boxes.count(), 3);
      await page.check('#select-all');
      assert.deepEqual(await boxes.evaluateAll((els) => els.map((e) => e.checked)), [true, true, true]);
      await page.uncheck('#select-all');
      assert.deepEqual(await boxes.evaluateAll((els) => els.map((e) => e.checked)), [false, false, false]);

      // Ticks hold across the reload period: the page waits while any stale agent is ticked.
      await markPage(page);
      await page.check('.agent-checkbox[value="legacy-1"]');
      await page.check('.agent-checkbox[value="legacy-3"]');
      await sleep(8_000);
      assert.ok(await stillMarked(page), 'the page reloaded over the ticks');
      const ticked = await boxes.evaluateAll((els) => els.filter((e) => e.checked).map((e) => e.value));
      assert.deepEqual(ticked.sort(), ['legacy-1', 'legacy-3']);
      await page.screenshot({ path: path.join(outDir, 'dashboard-ticked.png'), fullPage: true });
      await Promise.all([page.waitForNavigation(), page.click('text=Remove Selected')]);
      assert.equal(new URL(page.url()).pathname, '/');
      assert.equal(await agentExists(url, 'legacy-1'), false);
      assert.equal(await agentExists(url, 'legacy-3'), false);
      assert.ok(await agentExists(url, 'legacy-2'));
      assert.equal(await boxes.count(), 1);
      await page.screenshot({ path: path.join(outDir, 'dashboard.png'), fullPage: true });

      await page.check('#select-all');
      await Promise.all([page.waitForNavigation(), page.click('text=Remove Selected')]);
      assert.equal(await agentExists(url, 'legacy-2'), false);
      assert.equal(await page.locator('.agent-checkbox').count(), 0);
      assert.equal(await page.locator('.alert-warning').count(), 0);
      for (const id of live) assert.equal(await rowOf(page, id).count(), 1);
    });

    await t.test('logging out ends the session', async () => {
      await Promise.all([page.waitForNavigation(), page.click('button.logout-btn')]);
      assert.equal(new URL(page.url()).pathname, '/login');
      await page.goto(`${url}/`);
      assert.equal(new URL(page.url()).pathname, '/login');
      await server.waitForLine(/ INFO Logging out user remoteAddr=/);
    });
  } finally {
    clearInterval(keepAlive);
    await browser.close();
    await stopWrapped(server);
  }
});
