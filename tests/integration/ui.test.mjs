// The operator side over real HTTP: sign-in and cookies, the session check in front of the
// browser routes, the router's own answers, the operator's changes, and what reaches the log.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, request } from '../support/harness.mjs';

const form = { 'Content-Type': 'application/x-www-form-urlencoded' };
const seeOther = '<a href="/login">See Other</a>.\n\n';
const peer = '127\\.0\\.0\\.1:\\d+';

let server;
before(async () => {
  server = await startServer();
});
after(async () => {
  await server?.stop();
});

async function login(srv, username = 'kelpo', password = 'kelpo') {
  const body = new URLSearchParams({ username, password }).toString();
  return request(`${srv.url}/login`, { method: 'POST', headers: form, body });
}

function tokenOf(res) {
  const cookie = (res.headers['set-cookie'] ?? [])[0] ?? '';
  return /^session_token=([0-9a-f]{32});/.exec(cookie)?.[1];
}

async function report(id, hostname) {
  const body = JSON.stringify({
    cpu_usage: 10, ram_usage: 1024, ram_total: 2048, disk_usage: 1, disk_total: 2,
    timestamp: new Date().toISOString(), hostname,
  });
  const res = await request(`${server.url}/api/report?id=${encodeURIComponent(id)}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body,
  });
  assert.equal(res.status, 200);
}

async function agentJSON(id) {
  return request(`${server.url}/api/agents/${encodeURIComponent(id)}`);
}

test('start-up names the operator account right after the listen address', async () => {
  const lines = server.lines();
  const start = lines.findIndex((l) => / INFO Starting server addr=127\.0\.0\.1:\d+ url=http:/.test(l));
  assert.ok(start >= 0, server.stderr());
  assert.match(lines[start + 1], /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d INFO Login credentials username=kelpo$/);
});

test('the login flow sets and honours the session cookie', async () => {
  const page = await request(`${server.url}/login`);
  assert.equal(page.status, 200);
  assert.equal(page.headers['content-type'][0], 'text/html; charset=utf-8');
  assert.match(page.body, /<title>Login - Vantrel<\/title>/);
  assert.doesNotMatch(page.body, /class="error"/);

  const wrong = await login(server, 'kelpo', 'not-it');
  assert.equal(wrong.status, 200);
  assert.match(wrong.body, /Invalid credentials/);
  assert.equal(wrong.headers['set-cookie'], undefined);
  await server.waitForLine(new RegExp(` WARN Login failed - invalid credentials username=kelpo remoteAddr=${peer} error="invalid credentials"$`));

  const ok = await login(server);
  assert.equal(ok.status, 303);
  assert.deepEqual(ok.headers.location, ['/']);
  assert.equal(ok.body, '');
  assert.equal(ok.headers['set-cookie'].length, 1);
  assert.match(ok.headers['set-cookie'][0], /^session_token=[0-9a-f]{32}; Path=\/; Max-Age=86400; HttpOnly; SameSite=Lax$/);
  const token = tokenOf(ok);
  await server.waitForLine(new RegExp(` INFO Login successful username=kelpo remoteAddr=${peer}$`));
  await server.waitForLine(new RegExp(` DEBUG Login successful, session created username=kelpo token=${token.slice(0, 8)}\\.\\.\\.$`));

  const dash = await request(`${server.url}/`, { headers: { Cookie: `session_token=${token}` } });
  assert.equal(dash.status, 200);
  assert.equal(dash.headers['content-type'][0], 'text/html; charset=utf-8');
  assert.match(dash.body, /Agent Status Overview/);
  await server.waitForLine(new RegExp(` DEBUG Authentication successful path=/ remoteAddr=${peer}$`));

  // A second sign-in opens another session; the first stays valid.
  const again = tokenOf(await login(server));
  assert.notEqual(again, token);
  for (const t of [token, again]) {
    const res = await request(`${server.url}/`, { headers: { Cookie: `session_token=${t}` } });
    assert.equal(res.status, 200);
  }

  const out = await request(`${server.url}/logout`, { method: 'POST', headers: { Cookie: `session_token=${token}` } });
  assert.equal(out.status, 303);
  assert.deepEqual(out.headers.location, ['/login']);
  assert.deepEqual(out.headers['set-cookie'], ['session_token=; Path=/; Max-Age=0; HttpOnly']);
  const after = await request(`${server.url}/`, { headers: { Cookie: `session_token=${token}` } });
  assert.equal(after.status, 303);
  assert.deepEqual(after.headers.location, ['/login']);

  for (const line of server.lines()) {
    assert.doesNotMatch(line, new RegExp(token.slice(8)), 'a whole token reached the log');
  }
});

test('protected routes redirect to the login page without a session', async () => {
  const routes = [
    ['GET', '/'],
    ['GET', '/agents/web-1'],
    ['POST', '/agents/web-1/hostname'],
    ['POST', '/logout'],
    ['POST', '/api/agents/remove-stale'],
    ['POST', '/api/agents/web-1/delete'],
  ];
  for (const cookie of [undefined, 'session_token=0123456789abcdef0123456789abcdef', 'session_token=']) {
    for (const [method, path] of routes) {
      const headers = cookie ? { Cookie: cookie } : {};
      const res = await request(`${server.url}${path}`, { method, headers });
      const what = `${method} ${path} cookie=${cookie}`;
      assert.equal(res.status, 303, what);
      assert.deepEqual(res.headers.location, ['/login'], what);
      assert.equal(res.headers['set-cookie'], undefined, what);
      if (method === 'GET') {
        assert.equal(res.headers['content-type'][0], 'text/html; charset=utf-8', what);
        assert.equal(res.body, seeOther, what);
      } else {
        assert.equal(res.body, '', what);
      }
    }
  }
  const head = await request(`${server.url}/agents/web-1`, { method: 'HEAD' });
  assert.equal(head.status, 405);

  await server.waitForLine(new RegExp(` DEBUG Authentication failed - no session cookie path=/api/agents/remove-stale remoteAddr=${peer}$`));
  await server.waitForLine(new RegExp(` DEBUG Authentication failed - invalid session path=/logout remoteAddr=${peer}$`));
  await server.waitForLine(/ DEBUG Session validation failed - token not found token=""$/);
  await server.waitForLine(/ DEBUG Session validation failed - token not found token=01234567\.\.\.$/);
});

test('router answers reach clients without a session unchanged', async () => {
  const missing = await request(`${server.url}/no/such/page`);
  assert.equal(missing.status, 404);
  assert.equal(missing.body, '404 page not found\n');

  const putLogin = await request(`${server.url}/login`, { method: 'PUT' });
  assert.equal(putLogin.status, 405);
  assert.equal(putLogin.body, '');
  assert.deepEqual([...putLogin.headers.allow].sort(), ['GET', 'POST']);

  const postRoot = await request(`${server.url}/`, { method: 'POST' });
  assert.equal(postRoot.status, 405);
  assert.deepEqual(postRoot.headers.allow, ['GET']);

  // The literal segment wins for POST; GET falls through to the JSON query of that ID.
  const getStale = await request(`${server.url}/api/agents/remove-stale`);
  assert.equal(getStale.status, 404);
  assert.equal(getStale.body, 'agent not found\n');
});

test('a signed-in operator renames, deletes and removes agents', async () => {
  const token = tokenOf(await login(server));
  const headers = { ...form, Cookie: `session_token=${token}` };
  for (const id of ['web-1', 'db-1', 'old-1', 'old-2']) await report(id, `${id}.lan`);

  const detail = await request(`${server.url}/agents/web-1`, { headers });
  assert.equal(detail.status, 200);
  assert.match(detail.body, /web-1\.lan/);
  const unknown = await request(`${server.url}/agents/nope`, { headers });
  assert.equal(unknown.status, 404);
  assert.equal(unknown.body, '404 page not found\n');

  const empty = await request(`${server.url}/agents/ghost/hostname`, { method: 'POST', headers, body: 'hostname=' });
  assert.equal(empty.status, 400);
  assert.equal(empty.body, 'Hostname cannot be empty\n');
  const ghost = await request(`${server.url}/agents/ghost/hostname`, { method: 'POST', headers, body: 'hostname=x' });
  assert.equal(ghost.status, 404);

  const renamed = await request(`${server.url}/agents/web-1/hostname`, {
    method: 'POST', headers, body: 'hostname=%3Cb%3Efront%3C%2Fb%3E',
  });
  assert.equal(renamed.status, 303);
  assert.deepEqual(renamed.headers.location, ['/agents/web-1']);
  assert.equal(JSON.parse((await agentJSON('web-1')).body).Hostname, '<b>front</b>');
  const shown = await request(`${server.url}/agents/web-1`, { headers });
  assert.match(shown.body, /&lt;b&gt;front&lt;\/b&gt;/);
  assert.doesNotMatch(shown.body, /<b>front<\/b>/);
  await server.waitForLine(/ INFO Updating agent hostname agentID=web-1 newHostname=<b>front<\/b>$/);

  // IDs reach the Location header escaped, so a line break in one cannot add a header.
  for (const [id, location] of [['a b', '/agents/a%20b'], ['x\r\nX-Injected: 1', '/agents/x%0D%0AX-Injected:%201']]) {
    await report(id, 'odd');
    const res = await request(`${server.url}${location}/hostname`, { method: 'POST', headers, body: 'hostname=even' });
    assert.equal(res.status, 303, id);
    assert.deepEqual(res.headers.location, [location]);
    assert.equal(res.headers['x-injected'], undefined);
    assert.equal(JSON.parse((await request(`${server.url}/api${location}`)).body).Hostname, 'even');
  }

  const deleted = await request(`${server.url}/api/agents/db-1/delete`, { method: 'POST', headers });
  assert.equal(deleted.status, 303);
  assert.deepEqual(deleted.headers.location, ['/']);
  assert.equal((await agentJSON('db-1')).status, 404);

  const removed = await request(`${server.url}/api/agents/remove-stale`, {
    method: 'POST', headers, body: 'agent_ids=old-1&agent_ids=old-2',
  });
  assert.equal(removed.status, 303);
  assert.deepEqual(removed.headers.location, ['/']);
  assert.equal((await agentJSON('old-1')).status, 404);
  assert.equal((await agentJSON('old-2')).status, 404);
  assert.equal((await agentJSON('web-1')).status, 200);
  await server.waitForLine(/ INFO Removing stale agents count=2 agentIDs="\[old-1 old-2\]"$/);
  await server.waitForLine(/ INFO Stale agents removed successfully count=2$/);
});

test('the configured account is the only one, and its password is never logged', async () => {
  const password = 'pw-6f1c2b';
  const custom = await startServer({ args: ['-username', 'admin', '-password', password] });
  try {
    assert.equal((await login(custom, 'kelpo', 'kelpo')).status, 200);
    assert.equal((await login(custom, 'Admin', password)).status, 200);
    assert.equal((await login(custom, 'admin', password)).status, 303);
    await custom.waitForLine(/ INFO Login credentials username=admin$/);
    await custom.waitForLine(/ INFO Login successful username=admin /);
    assert.doesNotMatch(custom.stderr(), new RegExp(password));
  } finally {
    await custom.stop();
  }

  const blank = await startServer({ args: ['-password', ''] });
  try {
    assert.equal((await login(blank, 'kelpo', 'kelpo')).status, 200);
    assert.equal((await login(blank, 'kelpo', '')).status, 303);
  } finally {
    await blank.stop();
  }
});
