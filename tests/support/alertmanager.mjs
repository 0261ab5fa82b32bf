// Debian's Alertmanager for the alert tests: one process on free loopback ports with its own
// configuration and storage in a temporary directory, clustering off, never the packaged
// service. Its route sends every notification to a receiver of the test.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort, request, sleep, startProcess } from './harness.mjs';

export async function startAlertmanager(receiverURL, { groupWait = '1s', groupInterval = '1s' } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-am-'));
  const port = await freePort();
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
  const proc = startProcess('prometheus-alertmanager', [
    `--config.file=${path.join(dir, 'alertmanager.yml')}`,
    `--storage.path=${path.join(dir, 'data')}`,
    `--web.listen-address=127.0.0.1:${port}`,
    '--cluster.listen-address=',
    '--log.level=warn',
  ]);
  const url = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 30_000;
  for (;;) {
    if (proc.exitStatus) throw new Error(`alertmanager exited: ${proc.stderr()}`);
    const ready = await request(`${url}/-/ready`).catch(() => null);
    if (ready?.status === 200) break;
    if (Date.now() > deadline) throw new Error(`alertmanager not ready: ${proc.stderr()}`);
    await sleep(100);
  }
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
