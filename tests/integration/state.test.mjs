// The registry kept across restarts with -state-file: agents that are down, renamed or stale come
// back as they were, on the JSON API and on the dashboard; a file that cannot be used stops the
// start; the stop's last write decides the exit status.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startServer, request } from '../support/harness.mjs';
import { writeStateFile, readStateFile } from '../support/state.mjs';

const form = { 'Content-Type': 'application/x-www-form-urlencoded' };
const day = 24 * 3600 * 1000;

let dir;
before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-state-'));
  fs.chmodSync(dir, 0o755); // a server run as another user reaches the files it is meant to
});
after(() => fs.rmSync(dir, { recursive: true, force: true }));

async function signIn(srv) {
  const res = await request(`${srv.url}/login`, { method: 'POST', headers: form, body: 'username=kelpo&password=kelpo' });
  assert.equal(res.status, 303);
  return { Cookie: res.headers['set-cookie'][0].split(';')[0] };
}

async function agents(srv) {
  const res = await request(`${srv.url}/api/agents`);
  assert.equal(res.status, 200);
  return JSON.parse(res.body).sort((a, b) => (a.ID < b.ID ? -1 : 1));
}

// dashboard reads the fleet table's rows (badge, host name, figures) and the stale card's IDs.
async function dashboard(srv, headers) {
  const page = await request(`${srv.url}/`, { headers });
  assert.equal(page.status, 200);
  const rows = new Map();
  const rowRe = /<span class="status-badge status-(?:green|red)" style="margin: 0;">(Online|Offline)<\/span><a href="\/agents\/([^"]+)">([^<]*)<\/a><\/div><\/td>\n<td>([^<]*)<\/td>\n<td>([^<]*)<\/td>\n<td>([^<]*)<\/td>/g;
  for (const m of page.body.matchAll(rowRe)) {
    rows.set(decodeURIComponent(m[2]), { badge: m[1], hostname: m[3], cpu: m[4], memory: m[5], disk: m[6] });
  }
  const stale = [...page.body.matchAll(/name="agent_ids" value="([^"]*)" class="agent-checkbox"><\/td>\n<td>([^<]*)</g)]
    .map((m) => `${m[1]} ${m[2]}`);
  return { rows, stale };
}

const stateArgs = (file) => ['-state-file', file, '-state-interval', '1s'];

test('a restart brings back a down, a renamed and a stale agent as they were', async () => {
  const file = path.join(dir, 'trio.state');
  const now = Date.now();
  writeStateFile(file, [
    { id: 'down', hostname: 'down.lan', cpu: 42.5, ramUsage: 3 * 2 ** 30, ramTotal: 8 * 2 ** 30,
      diskUsage: 50 * 2 ** 30, diskTotal: 100 * 2 ** 30, lastSeen: new Date(now - 3600 * 1000).toISOString() },
    { id: 'stale', hostname: 'old.lan', cpu: 1, ramUsage: 1, ramTotal: 2, diskUsage: 1, diskTotal: 2,
      lastSeen: new Date(now - 200 * day).toISOString() },
  ]);
  const first = await startServer({ args: stateArgs(file) });
  let before;
  let oldSession;
  try {
    await first.waitForLine(/ INFO State loaded path=\S+trio\.state agents=2 writtenAt=/);
    const body = JSON.stringify({ cpu_usage: 7.25, ram_usage: 1024, ram_total: 2048, disk_usage: 1, disk_total: 2,
      timestamp: new Date().toISOString(), hostname: 'before' });
    assert.equal((await request(`${first.url}/api/report?id=renamed`, { method: 'POST', body })).status, 200);
    oldSession = await signIn(first);
    const headers = { ...oldSession, ...form };
    const renamed = await request(`${first.url}/agents/renamed/hostname`, { method: 'POST', headers, body: 'hostname=after' });
    assert.equal(renamed.status, 303);
    before = await agents(first);
    assert.deepEqual(before.map((a) => `${a.ID} ${a.Hostname}`), ['down down.lan', 'renamed after', 'stale old.lan']);
  } finally {
    assert.deepEqual(await first.stop(), { code: 0, signal: null }, first.stderr());
  }
  await first.waitForLine(/ INFO State file written path=\S+trio\.state agents=3 bytes=\d+ took=\S+ cpu=\S+$/);
  assert.equal(readStateFile(file).agents.size, 3);

  const second = await startServer({ args: stateArgs(file) });
  try {
    await second.waitForLine(/ INFO State loaded path=\S+trio\.state agents=3 writtenAt=/);
    // Exactly as they were: figures, host names, and LastSeen to the nanosecond.
    assert.deepEqual(await agents(second), before);
    const page = await dashboard(second, await signIn(second));
    assert.deepEqual(page.rows.get('down'), { badge: 'Offline', hostname: 'down.lan', cpu: '42.5%', memory: '3.00 GB / 8.00 GB', disk: '50.00 GB / 100.00 GB' });
    assert.deepEqual(page.rows.get('renamed'), { badge: 'Online', hostname: 'after', cpu: '7.2%', memory: '1.00 KB / 2.00 KB', disk: '1 B / 2 B' });
    assert.equal(page.rows.get('stale').badge, 'Offline');
    assert.deepEqual(page.stale, ['stale old.lan']);
    // Sessions are not kept: the operator signs in again.
    const stale = await request(`${second.url}/`, { headers: oldSession });
    assert.equal(stale.status, 303);
    assert.deepEqual(stale.headers.location, ['/login']);
  } finally {
    await second.stop();
  }
});

test('a state file that cannot be used stops the start with status 2 and is left as it was', async () => {
  const whole = path.join(dir, 'whole.state');
  writeStateFile(whole, [{ id: 'a', lastSeen: new Date().toISOString() }, { id: 'b', lastSeen: new Date().toISOString() }]);
  const text = fs.readFileSync(whole, 'utf8');
  const asRoot = process.getuid() === 0;
  const cases = [
    { name: 'truncated', content: text.slice(0, text.length - 20), error: /error="truncated: line 3 has no line feed"$/ },
    { name: 'newer', content: '{"version":2,"format":"vantrel-registry","shards":4}\n',
      error: /error="line 1: format version 2 is newer than this server reads \(1\): run a server that reads it, or move the file away to start empty"$/ },
    // Root reads whatever the mode says, so the server is run as nobody for this one.
    { name: 'unreadable', content: text, mode: 0o000, command: asRoot ? ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'] : undefined,
      error: /error="open: Permission denied"$/ },
  ];
  for (const c of cases) {
    const file = path.join(dir, `${c.name}.state`);
    fs.writeFileSync(file, c.content);
    fs.chmodSync(file, c.mode ?? 0o644);
    const before = fs.statSync(file);
    const srv = await startServer({ args: stateArgs(file), command: c.command });
    const status = await srv.exited;
    assert.deepEqual(status, { code: 2, signal: null }, `${c.name}\n${srv.stderr()}`);
    const errors = srv.lines().filter((l) => / ERROR /.test(l));
    assert.equal(errors.length, 1, srv.stderr());
    assert.match(errors[0], new RegExp(` ERROR Failed to load state file path=${file.replace(/[.]/g, '\\.')} `), c.name);
    assert.match(errors[0], c.error, c.name);
    assert.doesNotMatch(srv.stderr(), /Starting server/, c.name);
    const afterwards = fs.statSync(file);
    assert.equal(afterwards.mtimeMs, before.mtimeMs, c.name);
    assert.equal(afterwards.size, before.size, c.name);
    assert.ok(!fs.existsSync(`${file}.tmp`), c.name);
  }
});

test('a missing file starts empty; -max-agents keeps the first agents of a file', async () => {
  const missing = path.join(dir, 'not-yet.state');
  const empty = await startServer({ args: stateArgs(missing) });
  try {
    await empty.waitForLine(/ INFO No state file, starting empty path=\S+not-yet\.state$/);
    assert.deepEqual(await agents(empty), []);
  } finally {
    await empty.stop();
  }
  // Stopped with nothing in it, the server still leaves a file saying so.
  assert.equal(readStateFile(missing).agents.size, 0);

  const file = path.join(dir, 'five.state');
  const seen = new Date().toISOString();
  writeStateFile(file, ['a', 'b', 'c', 'd', 'e'].map((id) => ({ id, lastSeen: seen })));
  const srv = await startServer({ args: [...stateArgs(file), '-max-agents', '3'] });
  try {
    await srv.waitForLine(/ WARN State file holds more agents than -max-agents, the rest left out path=\S+ maxAgents=3 dropped=2$/);
    await srv.waitForLine(/ INFO State loaded path=\S+ agents=3 /);
    assert.deepEqual((await agents(srv)).map((a) => a.ID), ['a', 'b', 'c']);
    const refused = await request(`${srv.url}/api/report?id=f`, { method: 'POST', body: '{}' });
    assert.equal(refused.status, 503);
    // The line may reach the pipe after the answer reaches the client.
    await srv.waitForLine(/ WARN Agent limit reached maxAgents=3 agentID=f$/);
    assert.equal(srv.lines().filter((l) => / WARN /.test(l)).length, 2, srv.stderr());
  } finally {
    await srv.stop();
  }
});

test('options: -state-interval takes 1s and more', async () => {
  const srv = await startServer({ args: ['-state-file', path.join(dir, 'x.state'), '-state-interval', '500ms'] });
  assert.deepEqual(await srv.exited, { code: 2, signal: null });
  assert.match(srv.stderr(), /^invalid value "500ms" for flag -state-interval: must be at least 1s\nUsage of /);
  assert.ok(!fs.existsSync(path.join(dir, 'x.state')));
});

test('a last write that fails makes the stop exit 1 with the reason', async () => {
  const gone = fs.mkdtempSync(path.join(dir, 'gone-'));
  const file = path.join(gone, 'registry.state');
  const srv = await startServer({ args: stateArgs(file) });
  await srv.waitForLine(/ INFO Starting server /);
  fs.rmSync(gone, { recursive: true });
  assert.deepEqual(await srv.stop(), { code: 1, signal: null });
  const lines = srv.lines();
  const stop = lines.findIndex((l) => / INFO Shutting down server\.\.\.$/.test(l));
  assert.ok(stop >= 0, srv.stderr());
  assert.match(lines.at(-1), new RegExp(` ERROR Failed to write state file path=\\S+ error="create ${file.replace(/[.]/g, '\\.')}\\.tmp: No such file or directory"$`));
});
