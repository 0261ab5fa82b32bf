// Hostile form bodies from outside: 1 MiB of tiny fields, posted by many clients at once, to
// the sign-in page and to the bulk removal. A form costs about twice its bytes to read and one
// of more than 10,000 fields is refused, so the server's memory stays bounded. Loopback only.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { startServer, request, sleep } from '../support/harness.mjs';

const MiB = 1024 * 1024;
const clients = 40;
const rssLimitMB = 150;
const form = { 'Content-Type': 'application/x-www-form-urlencoded' };

function rssMB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/^VmRSS:\s+(\d+) kB/m.exec(status)[1]) / 1024;
}

// fields repeats one field up to exactly 1 MiB (the body limit), the last one cut short.
function fields(field) {
  return Buffer.alloc(MiB, field);
}

function post(url, body, { headers = {}, localAddress } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, {
      method: 'POST', agent: false, localAddress, headers: { ...form, ...headers, 'Content-Length': body.length },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
}

// peakRSS runs the requests while sampling the server's resident memory.
async function peakRSS(pid, requests) {
  let peak = rssMB(pid);
  const timer = setInterval(() => { peak = Math.max(peak, rssMB(pid)); }, 2);
  try {
    const answers = await Promise.all(requests());
    return { answers, peak: Math.max(peak, rssMB(pid)) };
  } finally {
    clearInterval(timer);
  }
}

test('sign-ins with 1 MiB of empty fields are refused and hold little memory', async () => {
  const srv = await startServer({ args: ['-log-level', 'info'] });
  try {
    const body = fields('a&');
    // From as many loopback addresses as clients, so no per-address sign-in limit applies.
    const { answers, peak } = await peakRSS(srv.pid, () => Array.from({ length: clients }, (_, i) =>
      post(`${srv.url}/login`, body, { localAddress: `127.0.0.${i + 2}` })));
    console.log(`${clients} x 1 MiB sign-in forms: server RSS peak ${peak.toFixed(1)} MB`);
    for (const a of answers) assert.deepEqual(a, { status: 400, body: 'too many form fields\n' });
    assert.ok(peak < rssLimitMB, `RSS peak ${peak} MB`);
    // Each refusal is logged, as a line of its own or, past the flood bound, in a count.
    await srv.waitForLine(/ WARN Form with too many fields remoteAddr=127\.0\.0\.\d+:\d+ path=\/login$/);
    const deadline = Date.now() + 5000;
    let told = 0;
    while (told < clients && Date.now() < deadline) {
      const lines = srv.stderr().split('\n');
      told = lines.filter((l) => / WARN Form with too many fields /.test(l)).length +
        lines.filter((l) => /Log lines suppressed message="Form with too many fields"/.test(l))
          .reduce((sum, l) => sum + Number(/count=(\d+)/.exec(l)[1]), 0);
      await sleep(100);
    }
    assert.equal(told, clients);
  } finally {
    await srv.stop();
  }
});

test('bulk removals of 1 MiB of agent IDs each are read whole and hold little memory', async () => {
  const srv = await startServer({ args: ['-log-level', 'info'] });
  try {
    const signIn = await request(`${srv.url}/login`, { method: 'POST', headers: form, body: 'username=kelpo&password=kelpo' });
    assert.equal(signIn.status, 303);
    const cookie = /^(session_token=[0-9a-f]{32});/.exec(signIn.headers['set-cookie'][0])[1];
    const body = fields('agent_ids=a&');
    const ids = Math.floor(MiB / 'agent_ids=a&'.length);
    const { answers, peak } = await peakRSS(srv.pid, () => Array.from({ length: clients }, () =>
      post(`${srv.url}/api/agents/remove-stale`, body, { headers: { Cookie: cookie } })));
    console.log(`${clients} x 1 MiB bulk removals (${ids} IDs each): server RSS peak ${peak.toFixed(1)} MB`);
    for (const a of answers) assert.equal(a.status, 303);
    assert.ok(peak < rssLimitMB, `RSS peak ${peak} MB`);
    await srv.waitForLine(new RegExp(` INFO Stale agents removed successfully count=${ids}$`));
  } finally {
    await srv.stop();
  }
});
