// Secrets read from files: the server with -password-file and -agent-token-file, as a plain
// client sees every route; the agent with -token-file; start-up refusals of unusable files;
// and neither secret in the process list or the log.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { bin, startServer, startProcess, request, sleep } from '../support/harness.mjs';

const PASSWORD = 'pw-Zq81vXr0Lm';
const TOKEN = 'tok-9hJ2kTq7Wp4s';
const PREFIX = String.raw`^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d `;
const peer = String.raw`127\.0\.0\.1:\d+`;
const form = { 'Content-Type': 'application/x-www-form-urlencoded' };
const json = { 'Content-Type': 'application/json' };
const plain = 'text/plain; charset=utf-8';

let dir;
let passwordFile;
let tokenFile;
let server;

function secretFile(name, content, mode = 0o600) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, content);
  fs.chmodSync(file, mode);
  return file;
}

const reportBody = (hostname) => JSON.stringify({
  cpu_usage: 10, ram_usage: 1024, ram_total: 2048, disk_usage: 1, disk_total: 2,
  timestamp: new Date().toISOString(), hostname,
});

function report(srv, id, headers = {}) {
  return request(`${srv.url}/api/report?id=${encodeURIComponent(id)}`, {
    method: 'POST', headers: { ...json, ...headers }, body: reportBody(`${id}-host`),
  });
}

function login(srv, username, password) {
  return request(`${srv.url}/login`, {
    method: 'POST', headers: form, body: new URLSearchParams({ username, password }).toString(),
  });
}

async function sessionOf(srv, password = PASSWORD) {
  const res = await login(srv, 'kelpo', password);
  assert.equal(res.status, 303, res.body);
  const token = /^session_token=([0-9a-f]{32});/.exec(res.headers['set-cookie']?.[0] ?? '')?.[1];
  assert.ok(token);
  return { Cookie: `session_token=${token}` };
}

// Lines reach us through a pipe, possibly after the answer that followed them.
async function linesMatching(proc, re, count, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  let hits = proc.lines().filter((l) => re.test(l));
  while (hits.length < count && Date.now() < deadline) {
    await sleep(20);
    hits = proc.lines().filter((l) => re.test(l));
  }
  return hits;
}

async function agentIDs(srv) {
  const res = await request(`${srv.url}/api/agents`);
  assert.equal(res.status, 200);
  return JSON.parse(res.body).map((a) => a.ID).sort();
}

// What every local user can read about a process: its argument vector and environment.
function visibleTo(pid) {
  const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
  let ps = '';
  try {
    ps = execFileSync('ps', ['-ww', '-o', 'args=', '-p', String(pid)], { encoding: 'utf8' });
  } catch {
    // no ps on this machine: the cmdline file is what it would show
  }
  return cmdline + '\n' + ps;
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-secrets-'));
  passwordFile = secretFile('password', `${PASSWORD}\n`);
  tokenFile = secretFile('agent-token', `${TOKEN}\r\n`);
  server = await startServer({ args: ['-password-file', passwordFile, '-agent-token-file', tokenFile] });
});

after(async () => {
  await server?.stop();
  fs.rmSync(dir, { recursive: true, force: true });
});

test('start-up reads both files and tells neither secret', async () => {
  await server.waitForLine(/INFO Agent reports require a token/);
  const lines = server.lines();
  const start = lines.findIndex((l) => / INFO Starting server /.test(l));
  assert.ok(start >= 0, server.stderr());
  assert.match(lines[start + 1], new RegExp(PREFIX + 'INFO Login credentials username=kelpo$'));
  assert.match(lines[start + 2], new RegExp(PREFIX + `INFO Agent reports require a token path=${tokenFile}$`));
  assert.doesNotMatch(server.stderr(), / WARN /);

  const shown = visibleTo(server.pid);
  assert.ok(shown.includes(passwordFile), shown);
  assert.ok(!shown.includes(PASSWORD) && !shown.includes(TOKEN), shown);
});

test('a report without the right bearer token is refused and stores nothing', async () => {
  const refused = [
    ['no header', {}],
    ['wrong token', { Authorization: 'Bearer tok-wrong' }],
    ['token without scheme', { Authorization: TOKEN }],
    ['other scheme', { Authorization: `Basic ${TOKEN}` }],
    ['token prefix', { Authorization: `Bearer ${TOKEN.slice(0, -1)}` }],
  ];
  for (const [what, headers] of refused) {
    const res = await report(server, 'intruder', headers);
    assert.equal(res.status, 401, what);
    assert.equal(res.body, 'unauthorized\n', what);
    assert.deepEqual(res.headers['content-type'], [plain], what);
    assert.deepEqual(res.headers['x-content-type-options'], ['nosniff'], what);
  }
  const warned = await linesMatching(server, / WARN Unauthorized stats report /, refused.length);
  assert.equal(warned.length, refused.length);
  for (const l of warned) {
    assert.match(l, new RegExp(PREFIX + `WARN Unauthorized stats report agentID=intruder remoteAddr=${peer}$`));
  }
  assert.deepEqual(await agentIDs(server), []);
  assert.ok(!server.stderr().includes(TOKEN));
});

test('with the token every route behaves as without the options', async () => {
  const ok = await report(server, 'web-1', { Authorization: `Bearer ${TOKEN}` });
  assert.equal(ok.status, 200);
  assert.equal(ok.body, '{"status":"ok"}\n');
  assert.equal((await report(server, 'old-1', { Authorization: `bearer ${TOKEN}` })).status, 200);

  // The read-only API stays open.
  assert.deepEqual(await agentIDs(server), ['old-1', 'web-1']);
  const one = await request(`${server.url}/api/agents/web-1`);
  assert.equal(one.status, 200);
  assert.equal(JSON.parse(one.body).Hostname, 'web-1-host');
  assert.equal((await request(`${server.url}/api/agents/nope`)).body, 'agent not found\n');

  // The router's own answers come before the token check.
  const getReport = await request(`${server.url}/api/report`);
  assert.equal(getReport.status, 405);
  assert.deepEqual(getReport.headers.allow, ['POST']);
  assert.equal((await request(`${server.url}/api/report/`, { method: 'POST' })).status, 404);
  assert.equal((await request(`${server.url}/no/such/page`)).body, '404 page not found\n');

  // The operator signs in with the file's password only.
  assert.equal((await login(server, 'kelpo', 'kelpo')).status, 200);
  assert.equal((await request(`${server.url}/login`)).status, 200);
  const noSession = await request(`${server.url}/`);
  assert.equal(noSession.status, 303);
  assert.deepEqual(noSession.headers.location, ['/login']);

  const headers = await sessionOf(server);
  assert.equal((await request(`${server.url}/`, { headers })).status, 200);
  assert.equal((await request(`${server.url}/agents/web-1`, { headers })).status, 200);
  const renamed = await request(`${server.url}/agents/web-1/hostname`, {
    method: 'POST', headers: { ...headers, ...form }, body: 'hostname=renamed',
  });
  assert.equal(renamed.status, 303);
  assert.equal(JSON.parse((await request(`${server.url}/api/agents/web-1`)).body).Hostname, 'renamed');
  const deleted = await request(`${server.url}/api/agents/old-1/delete`, { method: 'POST', headers });
  assert.equal(deleted.status, 303);
  const stale = await request(`${server.url}/api/agents/remove-stale`, { method: 'POST', headers });
  assert.equal(stale.status, 303);
  assert.deepEqual(await agentIDs(server), ['web-1']);
  const out = await request(`${server.url}/logout`, { method: 'POST', headers });
  assert.equal(out.status, 303);
  assert.equal((await request(`${server.url}/`, { headers })).status, 303);

  assert.ok(!server.stderr().includes(PASSWORD));
});

test('the agent sends its token from a file, and is refused without it', async () => {
  const env = { no_proxy: '*', NO_PROXY: '*' };
  const agentTokenFile = secretFile('agent-side-token', `${TOKEN}\n`);
  const withToken = startProcess(bin('agent'),
    ['-server', server.url, '-id', 'tokened', '-interval', '1h', '-token-file', agentTokenFile], { env });
  const without = startProcess(bin('agent'), ['-server', server.url, '-id', 'bare', '-interval', '1h'], { env });
  try {
    await withToken.waitForLine(/DEBUG Stats reported successfully agentID=tokened /, 10000);
    await without.waitForLine(/ERROR Server returned non-OK status agentID=bare statusCode=401 /, 10000);
    const shown = visibleTo(withToken.pid);
    assert.ok(shown.includes(agentTokenFile) && !shown.includes(TOKEN), shown);
    assert.ok(!withToken.stderr().includes(TOKEN));
  } finally {
    await withToken.stop();
    await without.stop();
  }
  assert.ok((await agentIDs(server)).includes('tokened'));
  assert.ok(!(await agentIDs(server)).includes('bare'));
  await server.waitForLine(/WARN Unauthorized stats report agentID=bare /);
});

test('an unusable secret file stops start-up with status 2, naming the path', async () => {
  const cases = [
    { what: 'missing', file: () => path.join(dir, 'missing'), cause: 'No such file or directory' },
    { what: 'empty', file: () => secretFile('empty', ''), cause: 'first line is empty' },
    { what: 'blank first line', file: () => secretFile('blank', '\nlater\n'), cause: 'first line is empty' },
    { what: 'directory', file: () => dir, cause: 'Is a directory' },
  ];
  if (process.getuid?.() !== 0) {
    cases.push({ what: 'unreadable', file: () => secretFile('locked', 'x\n', 0o000), cause: 'Permission denied' });
  }
  const spaced = () => secretFile('spaced', 'two words\n');
  const programs = [
    { name: 'server', option: '-password-file', message: 'Failed to read password file', extra: [] },
    { name: 'server', option: '-agent-token-file', message: 'Failed to read agent token file', extra: [] },
    { name: 'agent', option: '-token-file', message: 'Failed to read token file', extra: ['-server', '127.0.0.1:1'] },
  ];
  for (const p of programs) {
    const all = p.option === '-password-file' ? cases
      : [...cases, { what: 'token with a space', file: spaced, cause: 'token must be visible ASCII characters without spaces' }];
    for (const c of all) {
      const file = c.file();
      const proc = startProcess(bin(p.name), [...p.extra, p.option, file], { env: { no_proxy: '*' } });
      const { code } = await proc.exited;
      const what = `${p.name} ${p.option} ${c.what}`;
      assert.equal(code, 2, `${what}\n${proc.stderr()}`);
      const errors = await linesMatching(proc, / ERROR /, 1);
      assert.equal(errors.length, 1, `${what}\n${proc.stderr()}`);
      assert.equal(errors[0].replace(new RegExp(PREFIX), ''),
        `ERROR ${p.message} error="secret file ${file}: ${c.cause}"`, what);
      assert.doesNotMatch(proc.stderr(), /Starting (server|agent)/, what);
    }
  }
});

test('a world-readable file is used after a warning; the file wins over -password', async () => {
  const open = secretFile('open-password', 'from-the-file\n', 0o644);
  const srv = await startServer({ args: ['-password', 'from-the-line', '-password-file', open] });
  try {
    await srv.waitForLine(/INFO Login credentials/);
    const lines = srv.lines().map((l) => l.replace(new RegExp(PREFIX), ''));
    assert.ok(lines.includes(`WARN Secret file is readable by every user path=${open}`), srv.stderr());
    assert.ok(lines.includes(`WARN Both -password and -password-file given, using -password-file path=${open}`),
      srv.stderr());
    assert.equal((await login(srv, 'kelpo', 'from-the-line')).status, 200);
    await sessionOf(srv, 'from-the-file');
    assert.ok(!srv.stderr().includes('from-the-file'));
  } finally {
    await srv.stop();
  }
});
