// Sharding on existing engines: nginx hashes each report's agent ID onto one of three servers;
// every agent lives on exactly one shard and stays there, and one Prometheus over the three
// shards counts the whole fleet.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { request, startServer } from '../support/harness.mjs';
import { startNginx } from '../support/nginx.mjs';
import { startPrometheus, waitFor } from '../support/prometheus.mjs';

// nginx in front of the shards, picking one by the agent ID with a consistent hash.
async function startShardProxy(shardPorts) {
  const http = `  upstream vantrel {
    hash $arg_id consistent;
${shardPorts.map((p) => `    server 127.0.0.1:${p};`).join('\n')}
    keepalive 16;
  }
  server {
    listen 127.0.0.1:PORT;
    location / {
      proxy_pass http://vantrel;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $host;
    }
  }`;
  const nginx = await startNginx(http, (port) => request(`http://127.0.0.1:${port}/api/agents`).then(() => true));
  return { url: `http://127.0.0.1:${nginx.port}`, stop: nginx.stop };
}

// Thirty agents, some with IDs that need escaping in the query.
const ids = Array.from({ length: 30 }, (_, i) =>
  (i % 10 === 9 ? `host ${i}.example` : i % 10 === 8 ? `Ümlaut-${i}` : `agent-${String(i).padStart(2, '0')}`));

function report(url, id, round) {
  const body = JSON.stringify({
    cpu_usage: 10, ram_usage: round, ram_total: 100, disk_usage: 1, disk_total: 2,
    timestamp: '2026-12-20T10:00:00Z', hostname: id,
  });
  return request(`${url}/api/report?id=${encodeURIComponent(id)}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body,
  });
}

test('nginx keeps every agent on one shard, and Prometheus counts the fleet over all three', async (t) => {
  const shards = [];
  for (let i = 0; i < 3; ++i) shards.push(await startServer({ args: ['-metrics-path', '/metrics'] }));
  t.after(async () => { for (const s of shards) await s.stop(); });
  const nginx = await startShardProxy(shards.map((s) => s.port));
  t.after(() => nginx.stop());
  const prom = await startPrometheus(shards.map((s) => `127.0.0.1:${s.port}`));
  t.after(() => prom.stop());

  let placed;
  for (let round = 1; round <= 3; ++round) {
    for (const id of ids) {
      const res = await report(nginx.url, id, round);
      assert.equal(res.status, 200, `${id}: ${res.body}`);
    }
    // Where is every agent now? Each ID on exactly one shard, holding this round's report.
    const where = new Map();
    for (const [i, shard] of shards.entries()) {
      for (const a of JSON.parse((await request(`${shard.url}/api/agents`)).body)) {
        assert.equal(where.has(a.ID), false, `${a.ID} on two shards`);
        where.set(a.ID, i);
        assert.equal(a.RAMUsage, round, `${a.ID} on shard ${i} missed report ${round}`);
      }
    }
    assert.deepEqual([...where.keys()].sort(), [...ids].sort());
    if (placed) assert.deepEqual(where, placed, `agents moved in round ${round}`);
    placed = where;
  }
  const perShard = [0, 0, 0];
  for (const i of placed.values()) perShard[i] += 1;
  t.diagnostic(`agents per shard: ${perShard.join(', ')}`);

  await waitFor('all three shards scraped', async () =>
    (await prom.query('sum(vantrel_agents)'))[0]?.value === ids.length
    && (await prom.query('sum(vantrel_reports_total{result="stored"})'))[0]?.value === 3 * ids.length, 10000);
  assert.deepEqual((await prom.query('count(count by (id) (vantrel_agent_online))')).map((s) => s.value), [ids.length]);
  assert.deepEqual((await prom.query('sum(vantrel_agent_online)')).map((s) => s.value), [ids.length]);
  const perInstance = await prom.query('vantrel_agents');
  assert.equal(perInstance.length, 3);
  for (const s of perInstance) {
    const shard = shards.findIndex((x) => s.metric.instance === `127.0.0.1:${x.port}`);
    assert.equal(s.value, perShard[shard], s.metric.instance);
  }
});
