// -ca-file: an agent reporting over https to nginx, whose certificate comes from a private root
// made here with openssl. Without the option the system's roots do not know that root and the
// report fails; with the root's file it goes through to the server; with another root's it
// fails again, so the file is what the certificate is checked against. A file that is no PEM
// certificate file stops the agent at start.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { bin, request, startProcess, startServer } from '../support/harness.mjs';
import { nginxBinary, startNginx } from '../support/nginx.mjs';

const PREFIX = String.raw`^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d `;
const esc = (text) => text.replace(/[.*+?^${}()|[\]\\/-]/g, '\\$&');
const openssl = ['/usr/bin/openssl', '/bin/openssl'].find((p) => fs.existsSync(p));
const missing = (!nginxBinary && 'nginx not installed') || (!openssl && 'openssl not installed');

let dir;
const file = (name) => path.join(dir, name);

// A root CA, a second unrelated one, and a server certificate for 127.0.0.1 and localhost
// signed by the first, served with the root in its chain as a private CA's servers often are.
function makeCertificates() {
  fs.writeFileSync(file('ca.cnf'), `[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[root]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[leaf]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
authorityKeyIdentifier = keyid
`);
  const ssl = (...args) => execFileSync(openssl, args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  const key = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  for (const name of ['root', 'other-root']) {
    ssl('req', '-x509', '-config', 'ca.cnf', '-extensions', 'root', ...key, '-keyout', `${name}.key`,
      '-out', `${name}.pem`, '-days', '2', '-subj', `/CN=Vantrel test ${name}`);
  }
  ssl('req', '-new', '-config', 'ca.cnf', ...key, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1');
  ssl('x509', '-req', '-in', 'server.csr', '-CA', 'root.pem', '-CAkey', 'root.key', '-set_serial', '2',
    '-days', '2', '-extfile', 'ca.cnf', '-extensions', 'leaf', '-out', 'server.pem');
  fs.writeFileSync(file('chain.pem'), fs.readFileSync(file('server.pem'), 'utf8') + fs.readFileSync(file('root.pem'), 'utf8'));
}

before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-ca-'));
});
after(() => fs.rmSync(dir, { recursive: true, force: true }));

// The agent talks to loopback only, whatever proxies or CA variables the environment names.
function startAgent(args) {
  return startProcess(bin('agent'), ['-interval', '1h', ...args], {
    env: { no_proxy: '*', NO_PROXY: '*', CURL_CA_BUNDLE: '', SSL_CERT_FILE: '', SSL_CERT_DIR: '' },
  });
}

// nginx terminating TLS in front of the server, as the README sets it up.
async function startTLSProxy(serverPort) {
  const site = `  server {
    listen 127.0.0.1:PORT ssl;
    ssl_certificate ${file('chain.pem')};
    ssl_certificate_key ${file('server.key')};
    location / {
      proxy_pass http://127.0.0.1:${serverPort};
      proxy_set_header Host $host;
    }
  }`;
  const ca = fs.readFileSync(file('root.pem'));
  const ready = (port) => new Promise((resolve, reject) => {
    https.get(`https://127.0.0.1:${port}/api/agents`, { ca, agent: false }, (res) => {
      res.resume();
      resolve(res.statusCode === 200);
    }).on('error', reject);
  });
  return startNginx(site, ready);
}

test('an https server behind a private root: reported only with -ca-file naming that root', { skip: missing }, async (t) => {
  makeCertificates();
  const server = await startServer();
  t.after(() => server.stop());
  const nginx = await startTLSProxy(server.port);
  t.after(() => nginx.stop());
  const url = `https://127.0.0.1:${nginx.port}`;

  const cases = [
    { id: 'no-ca-file', args: [], reported: false },
    { id: 'other-root', args: ['-ca-file', file('other-root.pem')], reported: false },
    { id: 'own-root', args: ['-ca-file', file('root.pem')], reported: true },
    // A bundle of both roots with text around them, as bundles are written.
    { id: 'bundle', args: ['--ca-file=' + file('bundle.pem')], reported: true },
  ];
  fs.writeFileSync(file('bundle.pem'), `# private roots\n${fs.readFileSync(file('other-root.pem'), 'utf8')}\n`
    + `subject=CN = Vantrel test root\n${fs.readFileSync(file('root.pem'), 'utf8')}`);
  for (const c of cases) {
    const agent = startAgent(['-server', url, '-id', c.id, ...c.args]);
    try {
      const outcome = await agent.waitForLine(/ (DEBUG Stats reported successfully|ERROR Error reporting stats) /, 10000);
      if (c.reported) {
        assert.match(outcome, new RegExp(`${PREFIX}DEBUG Stats reported successfully agentID=${c.id} `));
      } else {
        assert.match(outcome, new RegExp(`${PREFIX}ERROR Error reporting stats agentID=${c.id} `
          + `url=${esc(`"${url}/api/report?id=${c.id}"`)} error="SSL certificate problem: [^"]+"$`));
      }
    } finally {
      await agent.stop();
    }
  }
  const listed = JSON.parse((await request(`${server.url}/api/agents`)).body).map((a) => a.ID).sort();
  assert.deepEqual(listed, ['bundle', 'own-root']);
});

// A plain-http port that redirects to https (308, so that the POST is repeated): the agent
// follows the redirect itself and hands the https request to libcurl, which checks the server
// against the CA file.
test('a redirect from http to https is followed into TLS', { skip: missing }, async (t) => {
  if (!fs.existsSync(file('root.pem'))) makeCertificates();
  const server = await startServer();
  t.after(() => server.stop());
  const nginx = await startTLSProxy(server.port);
  t.after(() => nginx.stop());
  const seen = [];
  const redirector = http.createServer((req, res) => {
    seen.push(`${req.method} ${req.url}`);
    req.resume();
    res.writeHead(308, { Location: `https://127.0.0.1:${nginx.port}${req.url}` }).end();
  });
  await new Promise((resolve) => redirector.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => { redirector.closeAllConnections(); redirector.close(resolve); }));

  const agent = startAgent(['-server', `127.0.0.1:${redirector.address().port}`, '-id', 'moved-to-tls',
    '-ca-file', file('root.pem')]);
  try {
    await agent.waitForLine(/ DEBUG Stats reported successfully agentID=moved-to-tls /, 10000);
  } finally {
    await agent.stop();
  }
  assert.deepEqual(seen, ['POST /api/report?id=moved-to-tls']);
});

test('a CA file that is missing or holds no certificate stops the agent with status 2', async (t) => {
  fs.writeFileSync(file('key-only.pem'), '-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEG\n-----END PRIVATE KEY-----\n');
  fs.writeFileSync(file('cut.pem'), '-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n');
  const cases = [
    { name: 'missing', path: file('nope.pem'), error: '"open: No such file or directory"' },
    { name: 'a key, no certificate', path: file('key-only.pem'), error: '"no -----BEGIN CERTIFICATE----- line"' },
    { name: 'cut short', path: file('cut.pem'), error: '"a certificate block has no -----END CERTIFICATE----- line"' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const agent = startAgent(['-server', 'https://127.0.0.1:1', '-ca-file', c.path]);
      assert.deepEqual(await agent.exited, { code: 2, signal: null });
      const lines = agent.lines();
      assert.equal(lines.length, 1, agent.stderr());
      assert.match(lines[0], new RegExp(`${PREFIX}ERROR Unusable CA file path=${esc(c.path)} error=${esc(c.error)}$`));
    });
  }
});
