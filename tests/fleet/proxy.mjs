// Runs inside the server's namespace: forwards each connection on a Unix socket (a file, which
// every namespace sees) to the server on that namespace's loopback. The test talks to the server
// this way, so the fleet needs no address outside its own bridge.
import net from 'node:net';
import fs from 'node:fs';

const [socketPath, port] = process.argv.slice(2);
fs.rmSync(socketPath, { force: true });
const proxy = net.createServer((client) => {
  const upstream = net.connect(Number(port), '127.0.0.1');
  const close = () => { client.destroy(); upstream.destroy(); };
  client.on('error', close);
  upstream.on('error', close);
  client.on('close', close);
  upstream.on('close', close);
  client.pipe(upstream);
  upstream.pipe(client);
});
proxy.listen(socketPath, () => process.stdout.write('ready\n'));
