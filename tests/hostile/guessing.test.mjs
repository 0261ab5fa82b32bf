// Password guessing at the sign-in form, from outside: a guessing address is refused with 429
// while other addresses sign in, directly and behind the README's nginx with -trusted-proxy,
// where a guesser cannot pass for another client by writing X-Forwarded-For itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, startProcess, request, bin } from '../support/harness.mjs';
import { nginxBinary, startNginx } from '../support/nginx.mjs';

const form = { 'Content-Type': 'application/x-www-form-urlencoded' };
const wrong = 'username=kelpo&password=guess';
const right = 'username=kelpo&password=kelpo';

function signIn(url, body, { from = '127.0.0.1', headers = {} } = {}) {
  return request(`${url}/login`, { method: 'POST', headers: { ...form, ...headers }, body, localAddress: from });
}

// Lines reach us through a pipe, possibly after the answer that followed them.
async function settled(srv, re, count) {
  await srv.waitForLine(re);
  for (let i = 0; i < 100 && srv.lines().filter((l) => re.test(l)).length < count; i++) {
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return srv.lines().filter((l) => re.test(l));
}

test('a guessing address is refused unchecked while another signs in', async (t) => {
  const srv = await startServer();
  t.after(() => srv.stop());
  for (let i = 0; i < 5; i++) {
    assert.equal((await signIn(srv.url, wrong)).status, 200);
  }
  const refused = await signIn(srv.url, wrong);
  assert.equal(refused.status, 429);
  assert.deepEqual(refused.headers['retry-after'], ['1']);
  assert.equal(refused.body, 'too many sign-in attempts\n');
  assert.deepEqual(refused.headers['content-type'], ['text/plain; charset=utf-8']);
  assert.deepEqual((await signIn(srv.url, wrong)).headers['retry-after'], ['2']);

  // A burst of 200 at once: none is checked.
  const burst = await Promise.all(Array.from({ length: 200 }, () => signIn(srv.url, wrong)));
  assert.deepEqual([...new Set(burst.map((r) => r.status))], [429]);
  assert.ok(burst.every((r) => Number(r.headers['retry-after'][0]) <= 30));
  // Not even the right password from that address, but at once from another.
  assert.equal((await signIn(srv.url, right)).status, 429);
  const other = await signIn(srv.url, right, { from: '127.0.0.2' });
  assert.equal(other.status, 303);
  assert.match(other.headers['set-cookie'][0], /^session_token=[0-9a-f]{32}; Path=\/; Max-Age=86400; HttpOnly; SameSite=Lax$/);

  await srv.waitForLine(/ INFO Login successful username=kelpo remoteAddr=127\.0\.0\.2:\d+$/);
  assert.equal(srv.lines().filter((l) => / WARN Login failed - invalid credentials /.test(l)).length, 5);
  const throttled = srv.lines().filter((l) => / WARN Sign-in throttled /.test(l));
  assert.equal(throttled.length, 1);
  assert.match(throttled[0], / WARN Sign-in throttled remoteAddr=127\.0\.0\.1:\d+$/);
});

test('behind a trusted proxy each forwarded client is counted apart, and TLS makes the cookie Secure', async (t) => {
  const srv = await startServer({ args: ['-trusted-proxy', '127.0.0.1,::1'] });
  t.after(() => srv.stop());
  const via = (client, extra = {}) => ({ headers: { 'X-Forwarded-For': client, ...extra } });
  for (let i = 0; i < 5; i++) {
    assert.equal((await signIn(srv.url, wrong, via('203.0.113.1'))).status, 200);
  }
  assert.equal((await signIn(srv.url, right, via('203.0.113.1'))).status, 429);
  assert.equal((await signIn(srv.url, right, via('203.0.113.2'))).status, 303);
  // A peer that is no trusted proxy is its own client, whatever it forwards.
  assert.equal((await signIn(srv.url, right, { from: '127.0.0.2', ...via('203.0.113.1') })).status, 303);

  const secure = await signIn(srv.url, right, via('203.0.113.3', { 'X-Forwarded-Proto': 'https' }));
  assert.match(secure.headers['set-cookie'][0], /; SameSite=Lax; Secure$/);
  const out = await request(`${srv.url}/logout`, {
    method: 'POST',
    headers: { Cookie: secure.headers['set-cookie'][0].split(';')[0], 'X-Forwarded-Proto': 'https' },
  });
  assert.deepEqual(out.headers['set-cookie'], ['session_token=; Path=/; Max-Age=0; HttpOnly; Secure']);

  const peer = '127\\.0\\.0\\.1:\\d+';
  const lines = await settled(srv, /(Sign-in throttled|Login failed|INFO Login successful) /, 9);
  assert.ok(lines.some((l) => new RegExp(` WARN Login failed - invalid credentials username=kelpo remoteAddr=${peer} clientAddr=203\\.0\\.113\\.1 error="invalid credentials"$`).test(l)), lines.join('\n'));
  assert.ok(lines.some((l) => new RegExp(` WARN Sign-in throttled remoteAddr=${peer} clientAddr=203\\.0\\.113\\.1$`).test(l)), lines.join('\n'));
  assert.ok(lines.some((l) => / INFO Login successful username=kelpo remoteAddr=127\.0\.0\.2:\d+ clientAddr=127\.0\.0\.2$/.test(l)), lines.join('\n'));
});

test('behind the README\'s nginx a guesser is refused and the operator from another address is not', async (t) => {
  if (!nginxBinary) {
    t.skip('nginx not installed');
    return;
  }
  const srv = await startServer({ args: ['-trusted-proxy', '127.0.0.1,::1'] });
  t.after(() => srv.stop());
  const site = `  server {
    listen 127.0.0.1:PORT;
    location / {
      proxy_pass http://127.0.0.1:${srv.port};
      proxy_set_header Host $host;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_set_header X-Forwarded-Proto $scheme;
    }
  }`;
  let url;
  const proxy = await startNginx(site, (p) => {
    url = `http://127.0.0.1:${p}`;
    return request(`${url}/login`).then((r) => r.status === 200);
  });
  t.after(() => proxy.stop());

  for (let i = 0; i < 5; i++) {
    assert.equal((await signIn(url, wrong, { from: '127.0.0.2' })).status, 200);
  }
  // nginx appends the address it saw, so the guesser's own entry is never the one read.
  const forged = await signIn(url, right, { from: '127.0.0.2', headers: { 'X-Forwarded-For': '127.0.0.9' } });
  assert.equal(forged.status, 429);
  assert.deepEqual(forged.headers['retry-after'], ['1']);
  assert.equal((await signIn(url, right, { from: '127.0.0.3' })).status, 303);
  await srv.waitForLine(/ WARN Sign-in throttled remoteAddr=127\.0\.0\.1:\d+ clientAddr=127\.0\.0\.2$/);
  await srv.waitForLine(/ INFO Login successful username=kelpo remoteAddr=127\.0\.0\.1:\d+ clientAddr=127\.0\.0\.3$/);
});

test('a -trusted-proxy that is no address or range stops start-up', async () => {
  for (const [value, reason] of [['localhost', 'not an IP address: localhost'],
    ['127.0.0.1,10.0.0.0/33', 'bad prefix length: 10.0.0.0/33'], ['127.0.0.1,', 'not an IP address: ']]) {
    const proc = startProcess(bin('server'), ['-port', '0', '-trusted-proxy', value]);
    const status = await proc.exited;
    assert.equal(status.code, 2, value);
    const lines = proc.stderr().split('\n');
    assert.equal(lines[0], `invalid value "${value}" for flag -trusted-proxy: ${reason}`);
    assert.equal(lines[1], `Usage of ${bin('server')}:`);
  }
});
