// Debian's Prometheus for the metrics tests: one instance on a free loopback port with its own
// configuration and storage in a temporary directory, asked through its HTTP API.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort, request, sleep, startProcess } from './harness.mjs';

// startPrometheus scrapes every target ("127.0.0.1:PORT") under metricsPath once a second.
export async function startPrometheus(targets, { metricsPath = '/metrics' } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-prom-'));
  const port = await freePort();
  const config = [
    'global:',
    '  scrape_interval: 1s',
    '  scrape_timeout: 1s',
    'scrape_configs:',
    '  - job_name: vantrel',
    `    metrics_path: ${metricsPath}`,
    '    static_configs:',
    `      - targets: [${targets.map((t) => `'${t}'`).join(', ')}]`,
    '',
  ].join('\n');
  fs.writeFileSync(path.join(dir, 'prometheus.yml'), config);
  const proc = startProcess('prometheus', [
    `--config.file=${path.join(dir, 'prometheus.yml')}`,
    `--storage.tsdb.path=${path.join(dir, 'data')}`,
    `--web.listen-address=127.0.0.1:${port}`,
    '--log.level=warn',
  ]);
  const url = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 30000;
  for (;;) {
    if (proc.exitStatus) throw new Error(`prometheus exited: ${proc.stderr()}`);
    const ready = await request(`${url}/-/ready`).catch(() => null);
    if (ready?.status === 200) break;
    if (Date.now() > deadline) throw new Error(`prometheus not ready: ${proc.stderr()}`);
    await sleep(100);
  }
  return {
    url,
    proc,
    // query runs an instant query and returns its vector: [{metric, value: Number}].
    async query(expr) {
      const res = await request(`${url}/api/v1/query?query=${encodeURIComponent(expr)}`);
      const answer = JSON.parse(res.body);
      if (answer.status !== 'success') throw new Error(`query ${expr}: ${res.body}`);
      return answer.data.result.map((r) => ({ metric: r.metric, value: Number(r.value[1]) }));
    },
    async stop() {
      await proc.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// waitFor polls check (an async function returning a truthy value when done) every 250 ms.
export async function waitFor(what, check, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`${what} not within ${timeoutMs} ms (last: ${last})`);
    await sleep(250);
  }
}

// promtool runs promtool with args and text on its standard input.
export function promtool(args, input = '') {
  return new Promise((resolve, reject) => {
    const child = spawn('promtool', args, { stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (c) => { out += c; });
    child.stderr.on('data', (c) => { out += c; });
    child.on('error', reject);
    child.on('exit', (code) => resolve({ code, out }));
    child.stdin.end(input);
  });
}
