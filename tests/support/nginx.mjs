// An nginx of the test's own on a free loopback port: the caller gives what goes inside the
// http block after the file paths (upstreams, the server block; `PORT` stands for the port the
// server block listens on), and gets the port and a stop that removes its directory.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort, sleep, startProcess } from './harness.mjs';

export const nginxBinary = ['/usr/sbin/nginx', '/usr/bin/nginx'].find((p) => fs.existsSync(p));

// startNginx(http, ready): ready(port) is polled until it resolves true, for up to 10 s.
export async function startNginx(http, ready) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-nginx-'));
  const port = await freePort();
  fs.writeFileSync(path.join(dir, 'nginx.conf'), `daemon off;
master_process on;
worker_processes 2;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
${http.replaceAll('PORT', String(port))}
}
`);
  const proc = startProcess(nginxBinary ?? 'nginx', ['-p', dir, '-c', path.join(dir, 'nginx.conf'), '-e', path.join(dir, 'error.log')]);
  const stop = async () => {
    await proc.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  };
  const deadline = Date.now() + 10000;
  while (!(await ready(port).catch(() => false))) {
    if (proc.exitStatus || Date.now() > deadline) {
      const log = fs.readFileSync(path.join(dir, 'error.log'), 'utf8');
      await stop();
      throw new Error(`nginx did not start: ${proc.stderr()} ${log}`);
    }
    await sleep(50);
  }
  return { port, stop };
}
