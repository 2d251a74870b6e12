// The client side of the MCP throughput benchmark: the official TypeScript SDK client over
// the streamable-HTTP transport with a bearer token, calling tools/call list_servers.
//
//   node bench.mjs <url> <token> [--seconds 10] [--warmup 2] [--clients 64] [--workers 4]
//
// Phase "1 client": one session, calls one after the other for --seconds (after --warmup
// seconds of the same). Phase "N clients": --clients sessions, each calling one after the
// other, all at once for --seconds (after a warm-up), spread over --workers worker threads
// so that the client's own event loop is not what is measured. Every answer is checked
// (not an error, a JSON array as text). Prints one JSON object per phase on standard output:
//   {"phase":…,"clients":…,"calls":…,"seconds":…,"callsPerSecond":…,"p50Ms":…,"p99Ms":…,"failures":…}
import { performance } from 'node:perf_hooks';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';

import { Client } from '../client/node_modules/@modelcontextprotocol/sdk/dist/esm/client/index.js';
import { StreamableHTTPClientTransport } from '../client/node_modules/@modelcontextprotocol/sdk/dist/esm/client/streamableHttp.js';

function options(argv) {
  const out = { seconds: 10, warmup: 2, clients: 64, workers: 4 };
  const [url, token, ...rest] = argv;
  for (let i = 0; i < rest.length; i += 2) {
    const key = rest[i].replace(/^--/, '');
    if (!(key in out)) throw new Error(`unknown option ${rest[i]}`);
    out[key] = Number(rest[i + 1]);
  }
  return { url, token, ...out };
}

async function connect(url, token) {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: 'brivex-bench', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport };
}

async function disconnect({ client, transport }) {
  try {
    await transport.terminateSession();
  } catch {
    // the numbers are taken; a failed goodbye changes nothing
  }
  await client.close();
}

// Calls one after the other until `deadline` (performance.now() time); the latencies in ms.
async function loop(client, deadline, latencies, counts) {
  while (performance.now() < deadline) {
    const start = performance.now();
    try {
      const result = await client.callTool({ name: 'list_servers', arguments: {} });
      const text = result?.content?.[0]?.text;
      if (result.isError || !Array.isArray(JSON.parse(text))) counts.failures += 1;
    } catch {
      counts.failures += 1;
    }
    latencies.push(performance.now() - start);
  }
}

// Runs `clients` sessions: connect, warm up, wait for the go, measure, report.
async function runShare({ url, token, clients, warmup, seconds }, waitForGo) {
  const sessions = [];
  for (let i = 0; i < clients; i += 1) sessions.push(await connect(url, token));
  const scratch = { failures: 0 };
  const warm = performance.now() + warmup * 1000;
  await Promise.all(sessions.map((s) => loop(s.client, warm, [], scratch)));
  await waitForGo();
  const latencies = [];
  const counts = { failures: 0 };
  const begin = performance.now();
  const deadline = begin + seconds * 1000;
  await Promise.all(sessions.map((s) => loop(s.client, deadline, latencies, counts)));
  const elapsed = (performance.now() - begin) / 1000;
  await Promise.all(sessions.map(disconnect));
  return { latencies, failures: counts.failures, elapsed };
}

function percentile(sorted, p) {
  if (sorted.length === 0) return null;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function report(phase, clients, shares) {
  const latencies = Float64Array.from(shares.flatMap((s) => Array.from(s.latencies))).sort();
  const seconds = Math.max(...shares.map((s) => s.elapsed));
  const failures = shares.reduce((n, s) => n + s.failures, 0);
  const round = (x) => (x === null ? null : Math.round(x * 1000) / 1000);
  return {
    phase,
    clients,
    calls: latencies.length,
    seconds: round(seconds),
    callsPerSecond: Math.round(latencies.length / seconds),
    p50Ms: round(percentile(latencies, 50)),
    p99Ms: round(percentile(latencies, 99)),
    failures,
  };
}

async function parallel(opts) {
  const workers = Math.max(1, Math.min(opts.workers, opts.clients));
  const ready = [];
  const done = [];
  const threads = [];
  for (let w = 0; w < workers; w += 1) {
    const clients = Math.floor(opts.clients / workers) + (w < opts.clients % workers ? 1 : 0);
    const thread = new Worker(new URL(import.meta.url), { workerData: { ...opts, clients } });
    threads.push(thread);
    ready.push(new Promise((resolve) => thread.once('message', resolve)));
    done.push(
      new Promise((resolve, reject) => {
        thread.on('message', (m) => m.type === 'done' && resolve(m));
        thread.once('error', reject);
      }),
    );
  }
  await Promise.all(ready);
  for (const thread of threads) thread.postMessage('go');
  const shares = await Promise.all(done);
  return report(`${opts.clients} clients`, opts.clients, shares);
}

if (isMainThread) {
  const opts = options(process.argv.slice(2));
  const single = await runShare({ ...opts, clients: 1 }, async () => {});
  process.stdout.write(JSON.stringify(report('1 client', 1, [single])) + '\n');
  process.stdout.write(JSON.stringify(await parallel(opts)) + '\n');
  process.exit(0);
} else {
  const go = new Promise((resolve) => parentPort.once('message', resolve));
  const share = await runShare(workerData, async () => {
    parentPort.postMessage({ type: 'ready' });
    await go;
  });
  parentPort.postMessage({ type: 'done', ...share, latencies: Float64Array.from(share.latencies) });
}
