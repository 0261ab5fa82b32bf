// -version on both programs: one line on standard output with the build's version, exit 0,
// nothing else done; and its place in the usage text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { bin } from '../support/harness.mjs';

// The version the build was configured with: project(... VERSION x.y.z ...) of CMakeLists.txt.
const cmake = fs.readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'CMakeLists.txt'), 'utf8');
const version = /^project\(\s*vantrel\s+VERSION\s+([0-9.]+)/m.exec(cmake)[1];

const run = (program, args) => spawnSync(bin(program), args, { encoding: 'utf8', timeout: 5000 });

test('-version prints the program and version on standard output and exits 0', () => {
  for (const program of ['server', 'agent']) {
    // The agent has no -server here and the server would listen: -version comes first.
    for (const args of [['-version'], ['--version'], ['-log-level', 'error', '-version']]) {
      const label = `${program} ${args.join(' ')}`;
      const res = run(program, args);
      assert.equal(res.status, 0, `${label}: ${res.stderr}`);
      assert.equal(res.stdout, `vantrel-${program} ${version}\n`, label);
      assert.equal(res.stderr, '', label);
    }
    const valued = run(program, ['-version=true']);
    assert.equal(valued.status, 2, program);
    assert.equal(valued.stdout, '');
    assert.match(valued.stderr, /^invalid value "true" for flag -version: takes no value\nUsage of /);
  }
});

test('the usage texts list -version without a value type, in alphabetical order', () => {
  for (const program of ['server', 'agent']) {
    const usage = run(program, ['-h']).stderr;
    assert.match(usage, /\n {2}-version\n {4}\tprint the version and exit\n/, program);
    const names = [...usage.matchAll(/^ {2}-(\S+)/gm)].map((m) => m[1]);
    assert.deepEqual(names, [...names].sort(), program);
  }
});
