// Runs inside the server's namespace: the webhook that the fleet's server delivers its alerts
// to, on that namespace's loopback. Each delivery becomes one line of the file, a JSON object
// with the time it came (ms) and its events, so the test reads them from outside.
import http from 'node:http';
import fs from 'node:fs';

const [port, file] = process.argv.slice(2);
const out = fs.openSync(file, 'a');
const receiver = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const { events } = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    fs.writeSync(out, `${JSON.stringify({ at: Date.now(), events })}\n`);
    res.writeHead(200).end();
  });
});
receiver.listen(Number(port), '127.0.0.1', () => process.stdout.write('ready\n'));
