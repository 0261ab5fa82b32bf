// Request framing from a hostile client: Transfer-Encoding that could smuggle a second request,
// Host lines that are missing, repeated or malformed, and header blocks over 64 KiB. Each is
// refused with the connection closed, nothing behind it runs, and no ERROR line is written.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, request, rawRequest } from '../support/harness.mjs';

const report = JSON.stringify({
  cpu_usage: 1, ram_usage: 1, ram_total: 2, disk_usage: 1, disk_total: 2,
  timestamp: '2026-12-20T10:00:00Z', hostname: 'smuggled',
});

// A complete report that must never run: it follows a request whose framing is refused.
function smuggled(id) {
  return `POST /api/report?id=${id} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n` +
    `Content-Length: ${report.length}\r\n\r\n${report}`;
}

// answers splits what the server sent into answers: [{status, head, body}].
function answers(text) {
  const out = [];
  for (const part of text.split(/(?=HTTP\/1\.1 \d{3} )/)) {
    const m = /^HTTP\/1\.1 (\d{3}) [^\r]*\r\n([\s\S]*?)\r\n\r\n([\s\S]*)$/.exec(part);
    if (m) out.push({ status: Number(m[1]), head: m[2], body: m[3] });
  }
  return out;
}

function assertRefused(raw, status, label) {
  const got = answers(raw);
  assert.equal(got.length, 1, `${label}: exactly one answer\n${raw}`);
  assert.equal(got[0].status, status, `${label}\n${raw}`);
  assert.match(got[0].head, /^Connection: close$/m, label);
  assert.match(got[0].head, /^Content-Type: text\/plain; charset=utf-8$/m, label);
}

describe('strict framing', () => {
  let server;
  before(async () => { server = await startServer(); });
  after(async () => { await server?.stop(); });

  test('Transfer-Encoding other than exactly chunked is refused and runs nothing after it', async () => {
    const cases = [
      ['xchunked', 400], ['gzip', 400], ['identity', 400], ['chunked, identity', 400],
      ['chunked, gzip', 400], ['chunked, chunked', 400], ['gzip, chunked', 501],
    ];
    await Promise.all(cases.map(async ([coding, status], i) => {
      // Without Content-Length: the parser would take an empty body and run the rest.
      const bare = await rawRequest(server.port,
        `POST /api/report?id=te${i} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ${coding}\r\n\r\n` +
        smuggled(`SMUGGLED${i}`));
      assertRefused(bare, status, `TE ${coding}`);
      // With Content-Length: the coding must not be ignored either. A chunked coding beside a
      // Content-Length is a conflict the parser itself refuses (400).
      const withLength = await rawRequest(server.port,
        `POST /api/report?id=tl${i} HTTP/1.1\r\nHost: x\r\nContent-Length: ${report.length}\r\n` +
        `Transfer-Encoding: ${coding}\r\n\r\n${report}` + smuggled(`SMUGGLEDL${i}`));
      assertRefused(withLength, /chunked$/.test(coding) ? 400 : status, `TE ${coding} with Content-Length`);
    }));
    const listed = JSON.parse((await request(`${server.url}/api/agents`)).body);
    assert.deepEqual(listed.map((a) => a.ID).filter((id) => /^(te|tl|SMUGGLED)/.test(id)), []);
  });

  test('Transfer-Encoding chunked (any case) is served as before', async () => {
    const chunked = `${report.length.toString(16)}\r\n${report}\r\n0\r\n\r\n`;
    for (const coding of ['chunked', 'Chunked', 'CHUNKED']) {
      const raw = await rawRequest(server.port,
        `POST /api/report?id=chunked-${coding} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ${coding}\r\n` +
        `Connection: close\r\n\r\n${chunked}`);
      const got = answers(raw);
      assert.equal(got.length, 1, raw);
      assert.equal(got[0].status, 200, raw);
      assert.equal(got[0].body, '{"status":"ok"}\n');
    }
  });

  test('Host missing, repeated or malformed is refused', async () => {
    const cases = [
      ['no Host', 'GET /api/agents HTTP/1.1\r\n\r\n', 400],
      ['two Host lines', 'GET /api/agents HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n', 400],
      ['Host with a space', 'GET /api/agents HTTP/1.1\r\nHost: a b\r\n\r\n', 400],
      ['Host with a path', 'GET /api/agents HTTP/1.1\r\nHost: a/b\r\n\r\n', 400],
      ['bad port', 'GET /api/agents HTTP/1.1\r\nHost: a:x\r\n\r\n', 400],
      ['unbracketed IPv6', 'GET /api/agents HTTP/1.1\r\nHost: ::1\r\n\r\n', 400],
    ];
    for (const [label, text, status] of cases) {
      assertRefused(await rawRequest(server.port, text + smuggled('HOSTSMUGGLED')), status, label);
    }
    const served = [
      'GET /api/agents HTTP/1.1\r\nHost: monitor.example.org\r\nConnection: close\r\n\r\n',
      'GET /api/agents HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n',
      'GET /api/agents HTTP/1.1\r\nHost: [::1]:8080\r\nConnection: close\r\n\r\n',
      'GET /api/agents HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n',
      'GET /api/agents HTTP/1.0\r\n\r\n',
    ];
    for (const text of served) {
      const got = answers(await rawRequest(server.port, text));
      assert.equal(got[0]?.status, 200, text);
    }
    assert.equal((await request(`${server.url}/api/agents/HOSTSMUGGLED`)).status, 404);
  });

  test('a header field or block over 64 KiB gets 431 in plain text, without an ERROR line', async () => {
    const cases = [
      ['one field of 65,534 bytes', `X-Big: ${'a'.repeat(65534)}\r\n`],
      ['one field of 1 MiB', `X-Big: ${'a'.repeat(1 << 20)}\r\n`],
      ['many small fields', Array.from({ length: 700 }, (_, i) => `X-F${i}: ${'b'.repeat(100)}\r\n`).join('')],
    ];
    for (const [label, fields] of cases) {
      const raw = await rawRequest(server.port, `GET /api/agents HTTP/1.1\r\nHost: x\r\n${fields}\r\n`);
      assertRefused(raw, 431, label);
      assert.equal(answers(raw)[0].body, '431 Request Header Fields Too Large', label);
    }
    // A request line that long: the block counts it too.
    const longTarget = await rawRequest(server.port,
      `GET /api/agents/${'c'.repeat(40000)} HTTP/1.1\r\nHost: x\r\nX-Big: ${'d'.repeat(30000)}\r\n\r\n`);
    assertRefused(longTarget, 431, 'long target plus fields');
    // Just under the limit is served.
    const under = await rawRequest(server.port,
      `GET /api/agents HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: ${'e'.repeat(60000)}\r\n\r\n`);
    assert.equal(answers(under)[0]?.status, 200);
    assert.doesNotMatch(server.stderr(), / ERROR /);
  });
});
