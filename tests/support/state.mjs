// The server's state file (docs/state.md) as the tests write and read it: a header line, then
// one JSON line per agent. IDs and host names here are JavaScript strings of valid text; the
// hex forms of other bytes are read back as Buffers.
import fs from 'node:fs';

// stateRecord is one agent as a line of the file: figures and last_seen as given.
export function stateRecord({ id, hostname = id, cpu = 0, ramUsage = 0, ramTotal = 0, diskUsage = 0, diskTotal = 0, lastSeen }) {
  return JSON.stringify({
    id, hostname, cpu_usage: cpu, ram_usage: ramUsage, ram_total: ramTotal,
    disk_usage: diskUsage, disk_total: diskTotal, last_seen: lastSeen,
  });
}

// timeMs reads an RFC 3339 time of the file (nanoseconds cut to milliseconds) as Date.parse does.
export const timeMs = (text) => Date.parse(text.replace(/(\.\d{3})\d*/, '$1'));

// writeStateFile writes a whole file of version 1 holding the given agents.
export function writeStateFile(file, agents, { writtenAt = new Date().toISOString() } = {}) {
  const header = JSON.stringify({ version: 1, format: 'vantrel-registry', written_at: writtenAt, agents: agents.length });
  fs.writeFileSync(file, `${[header, ...agents.map(stateRecord)].join('\n')}\n`);
}

// readStateFile parses a file and checks that it is whole: the header's count of records, each
// line a JSON object, a line feed at the end. It throws otherwise.
export function readStateFile(file) {
  const text = fs.readFileSync(file, 'utf8');
  if (!text.endsWith('\n')) throw new Error(`${file}: no line feed at the end`);
  const lines = text.slice(0, -1).split('\n');
  const header = JSON.parse(lines[0]);
  if (header.version !== 1 || header.format !== 'vantrel-registry') throw new Error(`${file}: header ${lines[0]}`);
  const agents = new Map();
  for (const line of lines.slice(1)) {
    const r = JSON.parse(line);
    agents.set(r.id ?? Buffer.from(r.id_hex, 'hex'), r);
  }
  if (lines.length - 1 !== header.agents) throw new Error(`${file}: ${lines.length - 1} records, header says ${header.agents}`);
  return { header, agents, writtenAtMs: timeMs(header.written_at), bytes: text.length };
}
