// The pages with what a real fleet and a keyboard bring: names of the full 256 bytes, focus
// across the 5-second reload, a reload that waits for the operator, a host name with a line
// feed. Debian chromium at 1,440 × 900; the server under libfaketime, so that one agent with a
// long name is stale.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { sleep } from '../support/harness.mjs';
import {
  chromiumPath, markPage, outDir, report, signIn, startFakedServer, stillMarked, stopWrapped,
} from './browser.mjs';

// Unbroken names of the most bytes the server takes, in wide letters.
const longID = 'M'.repeat(256);
const longHost = 'W'.repeat(256);
const shortIDs = Array.from({ length: 12 }, (_, i) => `web-${String(i + 1).padStart(2, '0')}`);

// overflowing names what reaches past the window or past its card; empty when all fits.
const overflowing = (page) => page.evaluate(() => {
  const width = document.documentElement.clientWidth;
  const out = [];
  if (document.documentElement.scrollWidth > width) out.push(`page ${document.documentElement.scrollWidth} px wide`);
  for (const el of document.querySelectorAll('h2, .card, th, td, .status-badge, .metric-label, .metric-value')) {
    const right = el.getBoundingClientRect().right;
    const card = el.closest('.card');
    if (right > width || (card && right > card.getBoundingClientRect().right)) {
      out.push(`${el.tagName.toLowerCase()}.${el.className} ends at ${Math.round(right)} px`);
    }
  }
  return out;
});

// focused describes the element with focus; undefined while a reload replaces the document.
const focused = (page) => page.evaluate(() => ({
  html: document.activeElement.outerHTML,
  ring: document.activeElement.matches(':focus-visible'),
})).catch(() => undefined);

test('the pages with long names, a keyboard and an operator at work', { timeout: 150_000 }, async (t) => {
  assert.ok(chromiumPath, 'chromium not found on PATH (or set CHROMIUM)');
  fs.mkdirSync(outDir, { recursive: true });
  const server = await startFakedServer();
  const { url } = server;
  const browser = await chromium.launch({ executablePath: chromiumPath, headless: true });
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  page.setDefaultTimeout(10_000);
  try {
    await report(url, 'O'.repeat(256), 'S'.repeat(256));
    server.setClock('+181d');
    await report(url, longID, longHost);
    for (const id of shortIDs) await report(url, id, `${id}.lan`);
    await report(url, 'lf-1', 'line\nfeed');
    await signIn(page, url);
    assert.equal(new URL(page.url()).pathname, '/');

    await t.test('names of 256 bytes wrap inside the table and the agent page', async () => {
      assert.equal(await page.locator('.agent-checkbox').count(), 1);
      assert.deepEqual(await overflowing(page), []);
      await page.screenshot({ path: path.join(outDir, 'dashboard-long-names.png'), fullPage: true });

      await page.goto(`${url}/agents/${longID}`);
      assert.equal((await page.locator('h2').textContent()).trim(), longHost);
      assert.deepEqual(await overflowing(page), []);
      await page.screenshot({ path: path.join(outDir, 'agent-long-names.png'), fullPage: true });
    });

    await t.test('the tenth Tab stop keeps focus across the reload', async () => {
      await page.goto(`${url}/`);
      for (let i = 0; i < 10; i++) await page.keyboard.press('Tab');
      const before = await focused(page);
      assert.match(before.html, /^<a href="\/agents\//);
      assert.ok(before.ring);
      await markPage(page);
      await sleep(7_000);
      assert.equal(await stillMarked(page), false, 'no reload within 7 s');
      assert.deepEqual(await focused(page), before);
    });

    await t.test('a Tab every 600 ms reaches the stale check box from the top', async () => {
      await page.goto(`${url}/`);
      await markPage(page);
      let reached = false;
      for (let i = 0; i < 40 && !reached; i++) {
        await page.keyboard.press('Tab');
        await sleep(600);
        reached = await page.evaluate(() => document.activeElement.matches('.agent-checkbox')).catch(() => false);
      }
      assert.ok(reached, 'thrown back before the stale check box');
      assert.equal(await stillMarked(page), false, 'no reload on the way');
    });

    await t.test('a wait longer than the period says that updates are paused', async () => {
      await page.goto(`${url}/agents/web-01`);
      await markPage(page);
      await page.fill('#hostname', 'typed, not sent');
      const line = page.locator('.container > p', { hasText: 'paused' });
      await sleep(3_000);
      assert.equal(await line.count(), 0, 'shown before the period was over');
      await line.waitFor({ timeout: 5_000 });
      const seen = await line.evaluate((el) => {
        const style = getComputedStyle(el);
        const muted = getComputedStyle(document.querySelector('.metric-label'));
        return {
          text: el.textContent,
          look: [style.color, style.fontSize],
          muted: [muted.color, muted.fontSize],
          // the page's load time, as the line names it (within the second after navigation start)
          loaded: [0, 1000].map((ms) => new Date(performance.timeOrigin + ms).toTimeString().slice(0, 8)),
          first: el === document.querySelector('.container').firstElementChild,
        };
      });
      assert.ok(seen.loaded.some((time) => seen.text.includes(`paused since ${time}`)), seen.text);
      assert.deepEqual(seen.look, seen.muted);
      assert.ok(seen.first, 'not at the top of the content');
      assert.ok(await stillMarked(page));
      await page.screenshot({ path: path.join(outDir, 'agent-paused.png') });

      // Back to the served name and on to the button: the line goes, the reload comes.
      await page.fill('#hostname', 'web-01.lan');
      await page.keyboard.press('Tab');
      await line.waitFor({ state: 'detached', timeout: 1_000 });
      await page.waitForEvent('load', { timeout: 8_000 });
      assert.equal(await line.count(), 0);
    });

    await t.test('a host name with a line feed does not hold its page', async () => {
      await page.goto(`${url}/agents/lf-1`);
      // The browser drops the line feed from the box, never from its served value.
      assert.equal(await page.inputValue('#hostname'), 'linefeed');
      await markPage(page);
      await sleep(7_000);
      assert.equal(await stillMarked(page), false, 'the page did not reload in 7 s');
    });
  } finally {
    await browser.close();
    await stopWrapped(server);
  }
});
