// Debian's Alertmanager for the alert tests: one process on free loopback ports with its own
// configuration and storage in a temporary directory, clustering off, never the packaged
// service. Its route sends every notification to a receiver of the test.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort, request, sleep, startProcess } from './harness.mjs';

export async function startAlertmanager(receiverURL, { groupWait = '1s', groupInterval = '1s' } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-am-'));
  const config = [
    'route:',
    '  receiver: test',
    '  group_by: [alertname, id, id_hex]',
    `  group_wait: ${groupWait}`,
    `  group_interval: ${groupInterval}`,
    '  repeat_interval: 1h',
    'receivers:',
    '  - name: test',
    '    webhook_configs:',
    `      - url: ${receiverURL}`,
    '        send_resolved: true',
    '',
  ].join('\n');
  fs.writeFileSync(path.join(dir, 'alertmanager.yml'), config);
  // A free port can be taken by a test running beside this one before Alertmanager binds it:
  // then it starts again on another.
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    const proc = startProcess('prometheus-alertmanager', [
      `--config.file=${path.join(dir, 'alertmanager.yml')}`,
      `--storage.path=${path.join(dir, 'data')}`,
      `--web.listen-address=127.0.0.1:${port}`,
      '--cluster.listen-address=',
      '--log.level=warn',
    ]);
    const url = `http://127.0.0.1:${port}`;
    const deadline = Date.now() + 30_000;
    let ready = false;
    for (;;) {
      if (proc.exitStatus) {
        if (attempt < 3 && proc.stderr().includes('address already in use')) break;
        throw new Error(`alertmanager exited: ${proc.stderr()}`);
      }
      const res = await request(`${url}/-/ready`).catch(() => null);
      if (res?.status === 200) {
        ready = true;
        break;
      }
      if (Date.now() > deadline) throw new Error(`alertmanager not ready: ${proc.stderr()}`);
      await sleep(100);
    }
    if (ready) return handle(url, proc, dir);
  }
}

function handle(url, proc, dir) {
  return {
    url,
    proc,
    // alerts lists the alerts Alertmanager holds now (GET /api/v2/alerts).
    async alerts() {
      const res = await request(`${url}/api/v2/alerts`);
      if (res.status !== 200) throw new Error(`alerts: ${res.status} ${res.body}`);
      return JSON.parse(res.body);
    },
    async stop() {
      await proc.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
