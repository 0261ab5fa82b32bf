// A simulated fleet: one network namespace per host, each with its own address on one bridge
// that lives in a namespace of its own, the real agent in every host, the real server in its own
// namespace. Nothing is added to the machine's own network namespace: every name this run makes
// is a namespace called vfleet-OWNERPID-*, so deleting those namespaces removes every link, the
// bridge and the firewall rules with them, and a leftover of a dead run is known by its owner.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');

export const PREFIX = 'vfleet-';
// One fixed private range, used on the test's own bridge only; no namespace has a default route.
export const NETWORK = '10.213.0.0/16';
export const SERVER_ADDR = '10.213.0.1';
const PORT = 8080;
export const OFFLINE_AFTER_MS = 15_000;
// The server raises down for an agent silent this long, and delivers its alerts to a webhook
// on its namespace's loopback (receiver.mjs).
export const ALERT_AFTER = '15s';
const ALERT_PORT = 8099;

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function hostAddr(i) {
  return `10.213.${1 + Math.floor((i - 1) / 250)}.${((i - 1) % 250) + 1}`;
}

export function hostID(i) {
  return `fleet-${String(i).padStart(3, '0')}`;
}

// fixture is host i's kernel figures: a CPU busy share in whole percent and memory in MiB.
// The CPU samples advance by `busy` busy ticks and 100 - busy idle ticks each, so every pair of
// samples gives the same share, whichever samples a cycle happens to read.
export function fixture(i) {
  const busy = 1 + ((i * 37) % 98);
  const totalMiB = 4096 + 64 * (i % 64);
  const usedMiB = 256 + 13 * (i % 281);
  const MiB = 2 ** 20;
  return {
    busy,
    cpu: (busy / 100) * 100, // the agent's own arithmetic: (Δbusy / Δtotal) * 100
    ramUsage: usedMiB * MiB,
    ramTotal: totalMiB * MiB,
    meminfo: [
      `MemTotal:       ${totalMiB * 1024} kB`,
      `MemFree:        ${(totalMiB - usedMiB - 88) * 1024} kB`,
      `MemAvailable:   ${(totalMiB - usedMiB - 24) * 1024} kB`,
      'Buffers:           16384 kB',
      'Cached:            65536 kB',
      'SReclaimable:       8192 kB',
      '',
    ].join('\n'),
  };
}

// The page's display rules, for the figures the fixtures use (whole KiB and up): two decimals
// rounded half to even from the exact value, as printf does.
export function formatBytes(bytes) {
  const units = [['TB', 2n ** 40n], ['GB', 2n ** 30n], ['MB', 2n ** 20n], ['KB', 2n ** 10n]];
  const b = BigInt(bytes);
  for (const [name, unit] of units) {
    if (b < unit) continue;
    let cents = (b * 100n) / unit;
    const rest = (b * 100n) % unit;
    if (rest * 2n > unit || (rest * 2n === unit && cents % 2n === 1n)) cents += 1n;
    return `${cents / 100n}.${String(cents % 100n).padStart(2, '0')} ${name}`;
  }
  return `${bytes} B`;
}

export const formatPercent = (p) => `${p.toFixed(1)}%`;

function run(cmd, args, { input, allowFail = false } = {}) {
  const r = spawnSync(cmd, args, { input, encoding: 'utf8' });
  if (!allowFail && (r.status !== 0 || r.error)) {
    throw new Error(`${cmd} ${args.join(' ')} failed (${r.error ?? r.status}): ${r.stderr}`);
  }
  return r;
}

function listNamespaces() {
  const r = run('ip', ['netns', 'list'], { allowFail: true });
  return (r.stdout || '').split('\n').map((l) => l.split(' ')[0]).filter(Boolean);
}

function ownerAlive(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('fleet');
  } catch {
    return false;
  }
}

// removeNamespaces kills every process inside the named namespaces, then deletes them. The
// kernel frees a namespace's links (and so the bridge's ports) with the namespace.
function removeNamespaces(names) {
  for (let round = 0; round < 3; round++) {
    let any = false;
    for (const ns of names) {
      const r = run('ip', ['netns', 'pids', ns], { allowFail: true });
      for (const pid of (r.stdout || '').split(/\s+/).filter(Boolean)) {
        any = true;
        try { process.kill(Number(pid), 'SIGKILL'); } catch { /* already gone */ }
      }
    }
    if (!any) break;
    spawnSync('sleep', ['0.1']);
  }
  for (const ns of names) run('ip', ['netns', 'del', ns], { allowFail: true });
}

// cleanLeftovers removes what runs whose owner process is gone left behind (a run killed by a
// timeout or SIGKILL cannot clean up itself); a live concurrent run is left alone.
export function cleanLeftovers() {
  const stale = listNamespaces().filter((ns) => {
    const m = ns.match(/^vfleet-(\d+)-/);
    return m && Number(m[1]) !== process.pid && !ownerAlive(Number(m[1]));
  });
  if (stale.length > 0) removeNamespaces(stale);
  for (const entry of fs.readdirSync(os.tmpdir())) {
    const m = entry.match(/^vfleet-(\d+)$/);
    if (m && Number(m[1]) !== process.pid && !ownerAlive(Number(m[1]))) {
      fs.rmSync(path.join(os.tmpdir(), entry), { recursive: true, force: true });
    }
  }
  return stale.length;
}

// preflight says why the fleet cannot run here, or null.
export function preflight() {
  if (process.getuid?.() !== 0) return 'the fleet tests need root to create network namespaces';
  for (const tool of ['ip', 'nft', 'setpriv', 'unshare', 'nsenter']) {
    if (run('sh', ['-c', `command -v ${tool}`], { allowFail: true }).status !== 0) return `${tool} is not installed`;
  }
  const probe = `${PREFIX}${process.pid}-probe`;
  const r = run('ip', ['netns', 'add', probe], { allowFail: true });
  if (r.status !== 0) return `network namespaces cannot be made here: ${r.stderr.trim()}`;
  run('ip', ['netns', 'del', probe], { allowFail: true });
  return null;
}

class Proc {
  constructor(ns, argv, { env, logFile }) {
    const fd = fs.openSync(logFile, 'a');
    // The parent-death signal survives the exec chain, so nothing outlives a killed test run.
    // nsenter only joins the network namespace (ip netns exec also remounts /sys, which costs
    // much more when hundreds start at once).
    this.child = spawn('setpriv', ['--pdeathsig', 'KILL', 'nsenter', `--net=/run/netns/${ns}`, '--', ...argv],
      { env, stdio: ['ignore', fd, fd] });
    fs.closeSync(fd);
    this.pid = this.child.pid;
    this.logFile = logFile;
    this.exit = null;
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        this.exit = { code, signal };
        resolve(this.exit);
      });
    });
  }

  kill(signal) {
    if (this.exit === null) {
      try { this.child.kill(signal); } catch { /* gone */ }
    }
  }

  async stop(timeoutMs = 10_000) {
    if (this.exit) return this.exit;
    this.kill('SIGTERM');
    const timer = setTimeout(() => this.kill('SIGKILL'), timeoutMs);
    const status = await this.exited;
    clearTimeout(timer);
    return status;
  }

  // usage reads the process's CPU time and resident memory (now and peak) while it runs.
  usage() {
    try {
      const stat = fs.readFileSync(`/proc/${this.pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const ticks = Number(fields[11]) + Number(fields[12]);
      const status = fs.readFileSync(`/proc/${this.pid}/status`, 'utf8');
      const hwm = Number(status.match(/VmHWM:\s+(\d+) kB/)[1]) * 1024;
      const rss = Number(status.match(/VmRSS:\s+(\d+) kB/)[1]) * 1024;
      return { cpuSeconds: ticks / 100, peakRSS: hwm, rss };
    } catch {
      return null;
    }
  }
}

export class Fleet {
  constructor({ hosts, binDir, outDir, log = () => {} }) {
    this.n = hosts;
    this.binDir = binDir || process.env.VANTREL_BIN_DIR || path.join(repoRoot, 'build', 'bin');
    this.outDir = outDir;
    this.log = log;
    this.tag = `${PREFIX}${process.pid}`;
    this.switchNS = `${this.tag}-sw`;
    this.serverNS = `${this.tag}-srv`;
    this.workDir = path.join(os.tmpdir(), `vfleet-${process.pid}`);
    this.logDir = path.join(outDir, 'logs');
    this.socketPath = path.join(this.workDir, 'api.sock');
    this.alertsPath = path.join(this.workDir, 'alerts.jsonl');
    this.stateFile = path.join(this.workDir, 'registry.state');
    this.hosts = [];
    for (let i = 1; i <= hosts; i++) {
      this.hosts.push({ i, id: hostID(i), hostname: `node-${String(i).padStart(3, '0')}`,
        ns: `${this.tag}-h${i}`, addr: hostAddr(i), fixture: fixture(i), agent: null, writer: null });
    }
    this.servers = [];
    this.procs = [];
    this.cleaned = false;
  }

  get server() { return this.servers.at(-1); }

  namespaces() {
    return [this.switchNS, this.serverNS, ...this.hosts.map((h) => h.ns)];
  }

  // setup builds the network: a bridge in the switch namespace, one veth pair per host with its
  // inner end "eth0" in the host's namespace, IPv6 off everywhere (no link-local addresses).
  setup() {
    if (this.n < 1 || this.n > 1000) throw new Error(`hosts must be 1..1000, not ${this.n}`);
    const removed = cleanLeftovers();
    if (removed > 0) this.log(`removed ${removed} namespaces left by earlier runs`);
    this.teardownSync(); // a namespace of this very pid from an earlier, interrupted attempt
    this.cleaned = false;
    fs.mkdirSync(this.workDir, { recursive: true });
    fs.rmSync(this.logDir, { recursive: true, force: true });
    fs.mkdirSync(this.logDir, { recursive: true });
    this.installExitHooks();

    const noIPv6 = 'echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6; echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6';
    const script = [];
    script.push('set -e');
    const names = this.namespaces();
    script.push(`printf 'netns add %s\\n' ${names.join(' ')} | ip -batch -`);
    script.push(`ip netns exec ${this.switchNS} sh -c '${noIPv6}'`);
    const sw = ['link add br0 type bridge', 'link set br0 up',
      `link add srv type veth peer name eth0 netns ${this.serverNS}`, 'link set srv master br0', 'link set srv up'];
    for (const h of this.hosts) {
      sw.push(`link add h${h.i} type veth peer name eth0 netns ${h.ns}`, `link set h${h.i} master br0`, `link set h${h.i} up`);
    }
    fs.writeFileSync(path.join(this.workDir, 'switch.ip'), `${sw.join('\n')}\n`);
    script.push(`ip -n ${this.switchNS} -batch ${path.join(this.workDir, 'switch.ip')}`);
    const inner = (ns, addr) =>
      `ip netns exec ${ns} sh -ec '${noIPv6}; ip addr add ${addr}/16 dev eth0; ip link set lo up; ip link set eth0 up'`;
    script.push(inner(this.serverNS, SERVER_ADDR));
    this.hosts.forEach((h, k) => {
      script.push(`${inner(h.ns, h.addr)} &`);
      if (k % 32 === 31) script.push('wait');
    });
    script.push('wait');
    // Partitions drop packets at the server: a set of cut host addresses, both directions.
    script.push(`ip netns exec ${this.serverNS} nft -f - <<'EOF'
table inet vfleet {
  set cut { type ipv4_addr; }
  chain input { type filter hook input priority 0; policy accept; ip saddr @cut drop; }
  chain output { type filter hook output priority 0; policy accept; ip daddr @cut drop; }
}
EOF`);
    const r = run('bash', ['-c', script.join('\n')], { allowFail: true });
    if (r.status !== 0) throw new Error(`network setup failed: ${r.stderr}`);
    // Every host's kernel directory: its own meminfo and a FIFO that serves advancing CPU samples.
    for (const h of this.hosts) {
      h.procDir = path.join(this.workDir, h.id);
      fs.mkdirSync(h.procDir, { recursive: true });
      fs.writeFileSync(path.join(h.procDir, 'meminfo'), h.fixture.meminfo);
      run('mkfifo', [path.join(h.procDir, 'stat')]);
    }
  }

  checkAddresses() {
    // Each namespace holds exactly its one IPv4 address on eth0 (and loopback), and no route
    // leads anywhere but the fleet's own range.
    const problems = [];
    for (const [ns, addr] of [[this.serverNS, SERVER_ADDR], ...this.hosts.map((h) => [h.ns, h.addr])]) {
      const a = run('ip', ['-n', ns, '-o', 'addr', 'show']).stdout.trim().split('\n')
        .map((l) => l.split(/\s+/).slice(1, 4).join(' ')).sort();
      const want = [`eth0 inet ${addr}/16`, 'lo inet 127.0.0.1/8'];
      if (JSON.stringify(a) !== JSON.stringify(want)) problems.push(`${ns}: ${a.join(', ')}`);
      const routes = run('ip', ['-n', ns, 'route', 'show']).stdout.trim().split('\n');
      if (routes.length !== 1 || !routes[0].startsWith('10.213.0.0/16 dev eth0')) problems.push(`${ns} routes: ${routes}`);
    }
    const sw = run('ip', ['-n', this.switchNS, '-o', 'addr', 'show']).stdout.trim();
    if (/inet6? /.test(sw.split('\n').filter((l) => !/ lo /.test(l)).join('\n'))) problems.push(`switch has addresses: ${sw}`);
    return problems;
  }

  installExitHooks() {
    if (this.hooked) return;
    this.hooked = true;
    const onSignal = (sig) => {
      this.teardownSync();
      process.exit(sig === 'SIGINT' ? 130 : 143);
    };
    process.once('SIGINT', onSignal);
    process.once('SIGTERM', onSignal);
    process.once('SIGHUP', onSignal);
    process.once('exit', () => this.teardownSync());
  }

  spawn(ns, argv, opts) {
    const p = new Proc(ns, argv, opts);
    this.procs.push(p);
    return p;
  }

  async startProxy() {
    const p = this.spawn(this.serverNS, [process.execPath, path.join(here, 'proxy.mjs'), this.socketPath, String(PORT)],
      { env: { PATH: process.env.PATH }, logFile: path.join(this.logDir, 'proxy.log') });
    const deadline = Date.now() + 10_000;
    while (!fs.existsSync(this.socketPath)) {
      if (p.exit || Date.now() > deadline) throw new Error(`proxy did not start: ${fs.readFileSync(p.logFile, 'utf8')}`);
      await sleep(20);
    }
    await sleep(50);
    this.proxy = p;
  }

  async startReceiver() {
    fs.writeFileSync(this.alertsPath, '');
    const p = this.spawn(this.serverNS, [process.execPath, path.join(here, 'receiver.mjs'), String(ALERT_PORT), this.alertsPath],
      { env: { PATH: process.env.PATH }, logFile: path.join(this.logDir, 'receiver.log') });
    const deadline = Date.now() + 10_000;
    while (!fs.readFileSync(p.logFile, 'utf8').includes('ready')) {
      if (p.exit || Date.now() > deadline) throw new Error(`receiver did not start: ${fs.readFileSync(p.logFile, 'utf8')}`);
      await sleep(20);
    }
    this.receiver = p;
  }

  // alertEvents returns every alert event delivered so far, in the order they came, each with
  // the time its delivery came (atMs).
  alertEvents() {
    const text = fs.readFileSync(this.alertsPath, 'utf8');
    return text.split('\n').filter(Boolean).flatMap((line) => {
      const { at, events } = JSON.parse(line);
      return events.map((e) => ({ ...e, atMs: at }));
    });
  }

  // startServer starts a server with args after its address and returns once it answers, with
  // the time it first did.
  async startServer({ args = [] } = {}) {
    if (!this.proxy) await this.startProxy();
    if (!this.receiver) await this.startReceiver();
    const k = this.servers.length + 1;
    const p = this.spawn(this.serverNS, [path.join(this.binDir, 'server'), '-addr', '0.0.0.0', '-port', String(PORT),
      '-alert-after', ALERT_AFTER, '-alert-webhook', `http://127.0.0.1:${ALERT_PORT}/hook`, ...args],
    { env: { PATH: process.env.PATH }, logFile: path.join(this.logDir, `server-${k}.log`) });
    p.startedAt = Date.now();
    this.servers.push(p);
    const deadline = Date.now() + 10_000;
    for (;;) {
      if (p.exit) throw new Error(`server exited ${JSON.stringify(p.exit)}: ${fs.readFileSync(p.logFile, 'utf8')}`);
      try {
        const r = await this.request('/api/agents', { timeoutMs: 1000 });
        if (r.status === 200) break;
      } catch { /* not listening yet */ }
      if (Date.now() > deadline) throw new Error('server did not answer within 10 s');
      await sleep(10);
    }
    p.listeningAt = Date.now();
    this.session = null;
    return p;
  }

  startWriter(h) {
    // The CPU samples come from a FIFO that this writer holds open for reading and writing, so
    // it never closes under a reader and an open never sees an empty end of file. It keeps the
    // pipe full of 64-byte lines (a pipe's capacity and the agent's 4096-byte read are multiples
    // of 64, so every read starts on a line); each read takes the oldest line and the next read
    // a later one, so the counters advance between the two reads of a cycle.
    h.writer = this.spawn(h.ns, ['sh', '-c',
      'exec 3<>"$1"; i=1000; while :; do i=$((i+1)); ' +
      'printf "%-63s\\n" "cpu  $((i*$2)) 0 0 $((i*(100-$2))) 0 0 0 0 0 0" >&3 || exit 1; done',
      'writer', path.join(h.procDir, 'stat'), String(h.fixture.busy)],
    { env: { PATH: process.env.PATH }, logFile: path.join(this.logDir, `${h.id}.writer.log`) });
  }

  startAgent(h) {
    // The agent gets its own host name (UTS namespace) as well as its own network.
    h.agent = this.spawn(h.ns, ['unshare', '--uts', 'sh', '-c',
      'echo "$1" >/proc/sys/kernel/hostname && shift && exec "$@"', 'agent', h.hostname,
      path.join(this.binDir, 'agent'), '-server', `${SERVER_ADDR}:${PORT}`, '-interval', '1s', '-id', h.id],
    { env: { PATH: process.env.PATH, HOST_PROC: h.procDir, NO_PROXY: '*', no_proxy: '*' },
      logFile: path.join(this.logDir, `${h.id}.log`) });
    h.agent.startedAt = Date.now();
  }

  // startHosts starts every FIFO writer, then the agents 25 at a time, 300 ms apart: hundreds
  // of agents starting in the same instant only measure the machine's start-up queue.
  async startHosts() {
    for (const h of this.hosts) this.startWriter(h);
    for (let k = 0; k < this.hosts.length; k += 25) {
      if (k > 0) await sleep(300);
      for (const h of this.hosts.slice(k, k + 25)) this.startAgent(h);
    }
  }

  // request talks HTTP to the server through the proxy's Unix socket, on a fresh connection.
  request(pathname, { method = 'GET', headers = {}, body, timeoutMs = 10_000 } = {}) {
    return new Promise((resolve, reject) => {
      const req = http.request({ socketPath: this.socketPath, path: pathname, method, agent: false,
        headers: { Host: `${SERVER_ADDR}:${PORT}`, ...headers } }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
        res.on('error', reject);
      });
      req.setTimeout(timeoutMs, () => req.destroy(new Error(`${pathname}: no answer in ${timeoutMs} ms`)));
      req.on('error', reject);
      if (body !== undefined) req.write(body);
      req.end();
    });
  }

  // agents returns the JSON API's records by ID, each with its LastSeen as milliseconds.
  async agents() {
    const r = await this.request('/api/agents');
    if (r.status !== 200) throw new Error(`/api/agents answered ${r.status}: ${r.body}`);
    const byID = new Map();
    for (const rec of JSON.parse(r.body)) {
      rec.seenMs = Date.parse(rec.LastSeen.replace(/(\.\d{3})\d*/, '$1'));
      byID.set(rec.ID, rec);
    }
    return byID;
  }

  async login() {
    const r = await this.request('/login', { method: 'POST', body: 'username=kelpo&password=kelpo',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' } });
    const cookie = [r.headers['set-cookie'] ?? []].flat().find((c) => c.startsWith('session_token='));
    if (r.status !== 303 || !cookie) throw new Error(`login answered ${r.status}`);
    this.session = cookie.split(';')[0];
  }

  // dashboard fetches the page and reads every agent row: badge, ID, host name, CPU and memory
  // cells. The badges are also counted over the whole page.
  async dashboard() {
    if (!this.session) await this.login();
    const r = await this.request('/', { headers: { Cookie: this.session } });
    if (r.status !== 200) throw new Error(`dashboard answered ${r.status}`);
    const rows = new Map();
    const rowRe = /<tr>\n<td><div style="display: flex; align-items: center; gap: 0.5rem;"><span class="status-badge status-(green|red)" style="margin: 0;">(Online|Offline)<\/span><a href="\/agents\/([^"]+)">([^<]*)<\/a><\/div><\/td>\n<td>([^<]*)<\/td>\n<td>([^<]*)<\/td>\n<td>([^<]*)<\/td>\n<td class="timestamp">([^<]*)<\/td>/g;
    for (const m of r.body.matchAll(rowRe)) {
      rows.set(m[3], { color: m[1], badge: m[2], hostname: m[4], cpu: m[5], memory: m[6], lastSeen: m[8] });
    }
    const count = (word) => r.body.split(`>${word}</span>`).length - 1;
    return { html: r.body, rows, online: count('Online'), offline: count('Offline'), at: Date.now() };
  }

  partition(hosts) {
    run('ip', ['netns', 'exec', this.serverNS, 'nft', 'add', 'element', 'inet', 'vfleet', 'cut',
      `{ ${hosts.map((h) => h.addr).join(', ')} }`]);
  }

  heal() {
    run('ip', ['netns', 'exec', this.serverNS, 'nft', 'flush', 'set', 'inet', 'vfleet', 'cut']);
  }

  // delay puts each host's link behind a wirefilter: the host's port moves from the fleet's
  // bridge to a bridge of its own with tap a; a VDE hub on that tap is plugged through a
  // wirefilter into tap b on the fleet's bridge, which delays both directions. All of it lives
  // in the switch namespace, so teardown removes it with the rest. Static neighbour entries
  // keep ARP out of the delayed path.
  delay(hosts, ms, jitter) {
    const batch = [];
    for (const h of hosts) {
      batch.push(`link set h${h.i} nomaster`, `link add d${h.i} type bridge`, `link set d${h.i} up`,
        `tuntap add a${h.i} mode tap`, `tuntap add b${h.i} mode tap`,
        `link set h${h.i} master d${h.i}`, `link set a${h.i} master d${h.i}`, `link set b${h.i} master br0`,
        `link set a${h.i} up`, `link set b${h.i} up`);
    }
    const file = path.join(this.workDir, 'delay.ip');
    fs.writeFileSync(file, `${batch.join('\n')}\n`);
    run('ip', ['-n', this.switchNS, '-batch', file]);
    const mac = (ns) => JSON.parse(run('ip', ['-n', ns, '-j', 'link', 'show', 'eth0']).stdout)[0].address;
    const serverMAC = mac(this.serverNS);
    const script = ['set -e'];
    for (const h of hosts) {
      const dir = path.join(this.workDir, `vde-${h.i}`);
      const logFile = path.join(this.logDir, `${h.id}.wire.log`);
      script.push(`ip netns exec ${this.switchNS} vde_switch --daemon --hub --tap a${h.i} --sock ${dir} </dev/null >${logFile} 2>&1`);
      script.push(`ip netns exec ${this.switchNS} setsid -f sh -c 'sleep infinity | wirefilter -v ${dir}:tap://b${h.i} -d ${ms}+${jitter}' </dev/null >>${logFile} 2>&1`);
      script.push(`ip -n ${h.ns} neigh replace ${SERVER_ADDR} lladdr ${serverMAC} dev eth0 nud permanent`);
      script.push(`ip -n ${this.serverNS} neigh replace ${h.addr} lladdr ${mac(h.ns)} dev eth0 nud permanent`);
    }
    const r = run('bash', ['-c', script.join('\n')], { allowFail: true });
    if (r.status !== 0) throw new Error(`delay setup failed: ${r.stderr}`);
  }

  // connectTimes measures TCP connects from a host to the server (one round trip each), ms.
  connectTimes(h, count = 5) {
    const code = `const net=require('node:net');const out=[];const one=()=>{const t=process.hrtime.bigint();` +
      `const s=net.connect(${PORT},'${SERVER_ADDR}',()=>{out.push(Number(process.hrtime.bigint()-t)/1e6);s.destroy();` +
      `if(out.length<${count})setTimeout(one,100);else console.log(JSON.stringify(out));});` +
      `s.setTimeout(5000,()=>{console.log('[]');process.exit(0);});};one();`;
    const r = run('ip', ['netns', 'exec', h.ns, process.execPath, '-e', code]);
    return JSON.parse(r.stdout);
  }

  // chromiumWrapper is a launcher that runs Debian's chromium inside the server's namespace,
  // so the browser fetches the page from the server's own loopback.
  chromiumWrapper(chromiumPath) {
    const file = path.join(this.workDir, 'chromium-in-ns');
    fs.writeFileSync(file, `#!/bin/sh\nexec ip netns exec ${this.serverNS} ${chromiumPath} "$@"\n`, { mode: 0o755 });
    return file;
  }

  teardownSync() {
    if (this.cleaned) return;
    this.cleaned = true;
    for (const p of this.procs) p.kill('SIGKILL');
    const mine = listNamespaces().filter((ns) => ns.startsWith(`${this.tag}-`));
    removeNamespaces(mine);
    fs.rmSync(this.workDir, { recursive: true, force: true });
  }

  leftovers() {
    return listNamespaces().filter((ns) => ns.startsWith(`${this.tag}-`));
  }

  // accounting compares, per agent, the reports the servers logged as stored with the cycles
  // the agent logged: sent (a "Sending" line), succeeded, and at most one ERROR per cycle.
  accounting() {
    const stored = new Map();
    for (const s of this.servers) {
      const text = fs.readFileSync(s.logFile, 'utf8');
      for (const m of text.matchAll(/ DEBUG Stats report processed successfully agentID=(\S+)$/gm)) {
        stored.set(m[1], (stored.get(m[1]) ?? 0) + 1);
      }
    }
    return this.hosts.map((h) => {
      const lines = fs.readFileSync(h.agent.logFile, 'utf8').split('\n');
      let sent = 0, ok = 0, errors = 0, maxErrorsInCycle = 0, inCycle = 0;
      for (const line of lines) {
        if (/ DEBUG Sending stats report /.test(line)) {
          sent++;
          inCycle = 0;
        } else if (/ DEBUG Stats reported successfully /.test(line)) {
          ok++;
        } else if (/ ERROR /.test(line)) {
          errors++;
          inCycle++;
          maxErrorsInCycle = Math.max(maxErrorsInCycle, inCycle);
          if (/ ERROR Error collecting stats /.test(line)) inCycle = 0; // a cycle of its own
        }
      }
      const s = stored.get(h.id) ?? 0;
      return { id: h.id, stored: s, sent, ok, failed: sent - ok, errors, maxErrorsInCycle,
        lost: Math.max(0, ok - s), surplus: Math.max(0, s - ok) };
    });
  }
}

// poll calls fn until it returns a truthy value or the time is up; then it returns fn's last.
export async function poll(fn, { timeoutMs, intervalMs = 100 }) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v || Date.now() > deadline) return v;
    await sleep(intervalMs);
  }
}
