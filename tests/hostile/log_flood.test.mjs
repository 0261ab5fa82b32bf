// A client that sends bad reports as fast as it can writes at most 20 ERROR lines a second of
// their message, then one summary a second with the count of those held back; the lines that
// no request causes are still written.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, rawRequest, sleep } from '../support/harness.mjs';

const requests = 2000;

describe('log lines that requests cause', () => {
  let server;
  before(async () => { server = await startServer({ args: ['-log-level', 'info'] }); });
  after(async () => { await server?.stop(); });

  test('a flood of bad reports is bounded and counted', async () => {
    const bad = 'POST /api/report?id=x HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1\r\n\r\n{';
    const per = requests / 4;
    const answers = await Promise.all(Array.from({ length: 4 }, () =>
      rawRequest(server.port, bad.repeat(per - 1) + bad.replace('HTTP/1.1\r\n', 'HTTP/1.1\r\nConnection: close\r\n'),
        { timeoutMs: 20_000 })));
    assert.equal(answers.join('').match(/HTTP\/1\.1 400 /g)?.length, requests);

    let written = 0;
    let summarised = 0;
    const deadline = Date.now() + 5000;
    while (Date.now() < deadline) {
      const lines = server.stderr().split('\n');
      written = lines.filter((l) => / ERROR Invalid request body in stats report /.test(l)).length;
      summarised = lines.filter((l) => / WARN Log lines suppressed message="Invalid request body in stats report" /.test(l))
        .reduce((sum, l) => sum + Number(/count=(\d+)/.exec(l)[1]), 0);
      if (written + summarised === requests) break;
      await sleep(100);
    }
    assert.ok(written >= 20 && written <= 60, `${written} lines written`);
    assert.equal(written + summarised, requests, `${written} written and ${summarised} counted`);
    assert.match(server.stderr(), / INFO Starting server /);
  });
});
