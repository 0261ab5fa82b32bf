// The Debian packages of this build tree: cpack makes them, dpkg unpacks them into a scratch
// root, and what lands there is checked: programs, units, defaults, drop-in examples, control
// data, and the server's first-install password.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { bin } from '../support/harness.mjs';

// VANTREL_BIN_DIR is BUILD/bin.
const cpackConfig = path.join(path.dirname(path.dirname(bin('server'))), 'CPackConfig.cmake');

const has = (tool) => spawnSync('sh', ['-c', `command -v ${tool}`]).status === 0;
const missing = ['cpack', 'dpkg', 'dpkg-deb', 'dpkg-shlibdeps'].filter((t) => !has(t));
if (!fs.existsSync(cpackConfig)) missing.push(cpackConfig);
const skip = missing.length > 0 ? `needs ${missing.join(', ')}` : false;
if (skip) console.log(`# skipping the package checks: ${skip}`);

let scratch;
let root;
const debs = {};

const run = (file, args, opts = {}) => execFileSync(file, args, { encoding: 'utf8', ...opts });
const read = (p) => fs.readFileSync(path.join(root, p), 'utf8');
// The settings of a unit as key -> list of values, comments and sections left out.
function settings(text) {
  const out = {};
  for (const line of text.split('\n')) {
    const m = /^([A-Za-z_]+)=(.*)$/.exec(line);
    if (m) (out[m[1]] ??= []).push(m[2]);
  }
  return out;
}

before(() => {
  if (skip) return;
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-package-'));
  run('cpack', ['-G', 'DEB', '--config', cpackConfig, '-B', path.join(scratch, 'out')], { stdio: 'pipe' });
  root = path.join(scratch, 'root');
  for (const name of ['vantrel-server', 'vantrel-agent']) {
    const found = fs.readdirSync(path.join(scratch, 'out')).filter((f) => f.startsWith(`${name}_`) && f.endsWith('.deb'));
    assert.equal(found.length, 1, `one ${name} package, got ${found}`);
    debs[name] = path.join(scratch, 'out', found[0]);
    run('dpkg', ['-x', debs[name], root]);
  }
});

after(() => {
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

test('each package holds its own program, unit, defaults and docs', { skip }, () => {
  const contents = (deb) => run('dpkg-deb', ['-c', deb]).split('\n')
    .map((l) => l.split(/\s+/)[5]).filter((f) => f && !f.endsWith('/')).sort();
  for (const program of ['server', 'agent']) {
    const name = `vantrel-${program}`;
    assert.match(path.basename(debs[name]), new RegExp(`^${name}_\\d+\\.\\d+\\.\\d+_[a-z0-9]+\\.deb$`));
    assert.deepEqual(contents(debs[name]), [
      `./etc/default/${name}`,
      `./usr/bin/${name}`,
      `./usr/lib/systemd/system/${name}.service`,
      `./usr/share/doc/${name}/README.md`,
      `./usr/share/doc/${name}/examples/agent-token.conf`,
    ].sort());
    const mode = fs.statSync(path.join(root, 'usr/bin', name)).mode & 0o777;
    assert.equal(mode, 0o755, name);
  }
});

test('control data declares the dependencies, conffiles and maintainer scripts', { skip }, () => {
  const field = (deb, f) => run('dpkg-deb', ['-f', deb, f]).trim();
  const depends = (deb) => field(deb, 'Depends').split(/,\s*/).map((d) => d.split(' ')[0]);
  const server = depends(debs['vantrel-server']);
  const agent = depends(debs['vantrel-agent']);
  for (const dep of ['systemd', 'libc6', 'libstdc++6', 'libboost-json1.81.0', 'libboost-context1.81.0', 'libcurl4']) {
    assert.ok(server.includes(dep), `server depends on ${dep}: ${server}`);
  }
  for (const dep of ['systemd', 'libc6', 'libcurl4']) {
    assert.ok(agent.includes(dep), `agent depends on ${dep}: ${agent}`);
  }
  assert.ok(!agent.includes('libboost-context1.81.0'), 'the agent links nothing of the server');

  for (const [name, deb] of Object.entries(debs)) {
    assert.equal(field(deb, 'Package'), name);
    const control = path.join(scratch, `control-${name}`);
    run('dpkg-deb', ['-e', deb, control]);
    assert.equal(fs.readFileSync(path.join(control, 'conffiles'), 'utf8').trim(), `/etc/default/${name}`);
    for (const script of ['postinst', 'prerm', 'postrm']) {
      const file = path.join(control, script);
      assert.equal(fs.statSync(file).mode & 0o777, 0o755, `${name} ${script}`);
      run('sh', ['-n', file]);
    }
  }
});

test('the units run each program as a hardened dynamic user with its defaults', { skip }, () => {
  const server = settings(read('usr/lib/systemd/system/vantrel-server.service'));
  const agent = settings(read('usr/lib/systemd/system/vantrel-agent.service'));
  for (const [name, unit] of [['server', server], ['agent', agent]]) {
    assert.deepEqual(unit.EnvironmentFile, [`-/etc/default/vantrel-${name}`], name);
    for (const [key, value] of [['DynamicUser', 'yes'], ['NoNewPrivileges', 'yes'], ['ProtectSystem', 'strict'],
      ['PrivateTmp', 'yes'], ['Restart', 'on-failure'], ['RestartPreventExitStatus', '2']]) {
      assert.deepEqual(unit[key], [value], `${name} ${key}`);
    }
    assert.equal(unit.User, undefined, name);
  }
  assert.deepEqual(server.LoadCredential, ['password:/etc/vantrel/server-password']);
  // The server may write its state directory and nothing else; the agent writes nowhere.
  assert.deepEqual(server.StateDirectory, ['vantrel']);
  assert.equal(server.ReadWritePaths, undefined);
  assert.equal(agent.StateDirectory, undefined);
  assert.deepEqual(server.ExecStart,
    ['/usr/bin/vantrel-server -password-file ${CREDENTIALS_DIRECTORY}/password $VANTREL_SERVER_OPTS $VANTREL_TOKEN_OPTS']);
  assert.deepEqual(agent.ExecStart, ['/usr/bin/vantrel-agent $VANTREL_AGENT_OPTS $VANTREL_TOKEN_OPTS']);
  // The agent reads /proc and statfs("/"), and follows renames of its host.
  assert.equal(agent.ProtectProc, undefined);
  assert.equal(agent.ProtectHostname, undefined);
  assert.equal(agent.InaccessiblePaths, undefined);

  // The token drop-ins load the token as a credential and hand its path to the program.
  const serverDropIn = settings(read('usr/share/doc/vantrel-server/examples/agent-token.conf'));
  assert.deepEqual(serverDropIn.LoadCredential, ['agent-token:/etc/vantrel/agent-token']);
  assert.deepEqual(serverDropIn.Environment, ['VANTREL_TOKEN_OPTS=-agent-token-file=%d/agent-token']);
  const agentDropIn = settings(read('usr/share/doc/vantrel-agent/examples/agent-token.conf'));
  assert.deepEqual(agentDropIn.LoadCredential, ['agent-token:/etc/vantrel/agent-token']);
  assert.deepEqual(agentDropIn.Environment, ['VANTREL_TOKEN_OPTS=-token-file=%d/agent-token']);

  const serverDefaults = settings(read('etc/default/vantrel-server'));
  assert.deepEqual(Object.keys(serverDefaults), ['VANTREL_SERVER_OPTS']);
  assert.doesNotMatch(serverDefaults.VANTREL_SERVER_OPTS[0], /-password/);
  assert.match(read('etc/default/vantrel-server'), /^#VANTREL_SERVER_OPTS=".* -metrics-path \/metrics"$/m);
  // The packaged server keeps its registry in its state directory, in the examples too.
  for (const line of read('etc/default/vantrel-server').split('\n').filter((l) => /^#?VANTREL_SERVER_OPTS=/.test(l))) {
    assert.match(line, / -state-file \/var\/lib\/vantrel\/registry\.state[ "]/, line);
  }
  const agentDefaults = settings(read('etc/default/vantrel-agent'));
  assert.deepEqual(Object.keys(agentDefaults), ['VANTREL_AGENT_OPTS']);
  assert.match(agentDefaults.VANTREL_AGENT_OPTS[0], /^"-server \S+/);
  // The shipped options parse (-h after them then prints the usage) and leave out DEBUG lines.
  for (const [name, opts] of [['vantrel-server', serverDefaults.VANTREL_SERVER_OPTS[0]],
    ['vantrel-agent', agentDefaults.VANTREL_AGENT_OPTS[0]]]) {
    assert.match(opts, / -log-level info[ "]/, name);
    const words = opts.replace(/^"|"$/g, '').split(' ');
    const parsed = spawnSync(path.join(root, 'usr/bin', name), [...words, '-h'], { encoding: 'utf8' });
    assert.equal(parsed.status, 0, `${name}: ${parsed.stderr}`);
  }
  // So do the commented examples, the proxy's included.
  const examples = [...read('etc/default/vantrel-server').matchAll(/^#VANTREL_SERVER_OPTS="(.*)"$/gm)].map((m) => m[1]);
  assert.ok(examples.some((opts) => /^-addr 127\.0\.0\.1 .* -trusted-proxy 127\.0\.0\.1,::1$/.test(opts)), examples.join('\n'));
  for (const opts of examples) {
    const parsed = spawnSync(path.join(root, 'usr/bin/vantrel-server'), [...opts.split(' '), '-h'], { encoding: 'utf8' });
    assert.equal(parsed.status, 0, `${opts}: ${parsed.stderr}`);
  }
});

test('systemd accepts the units as installed', { skip: skip || (!has('systemd-analyze') && 'needs systemd-analyze') }, () => {
  // verify wants the programs at the units' paths, so check copies that point into the root.
  const dir = path.join(scratch, 'units');
  fs.mkdirSync(dir);
  const units = ['vantrel-server', 'vantrel-agent'].map((name) => {
    const text = read(`usr/lib/systemd/system/${name}.service`).replace(`/usr/bin/${name}`, path.join(root, 'usr/bin', name));
    fs.writeFileSync(path.join(dir, `${name}.service`), text);
    return path.join(dir, `${name}.service`);
  });
  const verify = spawnSync('systemd-analyze', ['verify', ...units], { encoding: 'utf8' });
  assert.equal(verify.status, 0, verify.stderr);
  assert.equal(verify.stderr.split('\n').filter((l) => l.includes('vantrel')).join('\n'), '');
});

test('the unpacked programs start and know the secret-file options', { skip }, () => {
  for (const [name, options] of [['vantrel-server', ['-password-file', '-agent-token-file']], ['vantrel-agent', ['-token-file']]]) {
    const help = spawnSync(path.join(root, 'usr/bin', name), ['-h'], { encoding: 'utf8' });
    assert.equal(help.status, 0, help.stderr);
    for (const option of options) assert.match(help.stderr, new RegExp(`^  ${option} string$`, 'm'), name);
  }
});

test('a first install writes a random root-only password once; purge removes it and the kept registry', { skip }, () => {
  const control = path.join(scratch, 'control-postinst');
  run('dpkg-deb', ['-e', debs['vantrel-server'], control]);
  const postinst = path.join(control, 'postinst');
  const target = path.join(scratch, 'target');
  fs.mkdirSync(target);
  const env = { ...process.env, DPKG_ROOT: target };
  run(postinst, ['configure'], { env });
  const file = path.join(target, 'etc/vantrel/server-password');
  const first = fs.readFileSync(file, 'utf8');
  assert.match(first, /^[0-9a-f]{24}\n$/);
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);

  // An upgrade keeps the operator's password.
  fs.writeFileSync(file, 'chosen-by-the-operator\n');
  run(postinst, ['configure', '0.0.1'], { env });
  assert.equal(fs.readFileSync(file, 'utf8'), 'chosen-by-the-operator\n');

  // The kept registry as systemd lays out a DynamicUser's StateDirectory.
  const state = path.join(target, 'var/lib/private/vantrel');
  fs.mkdirSync(state, { recursive: true });
  fs.writeFileSync(path.join(state, 'registry.state'), '{"version":1}\n');
  fs.symlinkSync('private/vantrel', path.join(target, 'var/lib/vantrel'));

  const postrm = path.join(control, 'postrm');
  run(postrm, ['remove'], { env });
  assert.ok(fs.existsSync(file));
  assert.ok(fs.existsSync(path.join(target, 'var/lib/vantrel/registry.state')));
  run(postrm, ['purge'], { env });
  assert.ok(!fs.existsSync(path.join(target, 'etc/vantrel')));
  assert.ok(!fs.existsSync(state));
  assert.throws(() => fs.lstatSync(path.join(target, 'var/lib/vantrel')), { code: 'ENOENT' });
  assert.ok(fs.existsSync(path.join(target, 'var/lib/private')), 'other services\' state stays');
});
