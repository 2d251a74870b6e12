// The assistant's side of the MCP server tests: the official TypeScript SDK client over the
// streamable-HTTP transport with a bearer token.
//
//   node sdk_client.mjs session <url> <token>   connect, tools/list, list_servers, ping, an
//                                                unknown tool, end the session
//   node sdk_client.mjs connect <url> <token>   connect and ping only
//   node sdk_client.mjs calls <url> <token> <seconds>
//                                                list_servers one call after the other for
//                                                that long; `calls` counts those served,
//                                                `failures` the others (`firstFailure`)
//   node sdk_client.mjs script <url> <token> <file>
//                                                the tool calls of a JSON script, then a ping
//
// A script is {"steps": [step, ...]}; each step is a tools/call with `name` and `arguments`
// and, optionally: `waitFor` (a path: the call is sent once it exists), `abortWhen` (a path:
// the call is aborted through its AbortSignal once it exists), `timeoutMs` (the SDK's
// request time-out), `background` (the next step starts without waiting for this one) and
// `done` (a path created when the call has ended). The report's `results` are in step order.
//
// Prints one JSON object on standard output and exits 0 whatever the server answered, so
// that the test reads every outcome, failures included.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';

const [mode, url, token, scriptFile] = process.argv.slice(2);
const seconds = Number(scriptFile);

function failure(error) {
  return { ok: false, code: error?.code ?? null, message: String(error?.message ?? error) };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function appears(path) {
  while (!existsSync(path)) await sleep(10);
}

async function step(client, { name, arguments: args, waitFor, abortWhen, timeoutMs, done }) {
  if (waitFor) await appears(waitFor);
  const controller = new AbortController();
  let watching = Boolean(abortWhen);
  if (abortWhen) {
    (async () => {
      while (watching && !existsSync(abortWhen)) await sleep(10);
      if (watching) controller.abort();
    })();
  }
  let outcome;
  try {
    const options = { signal: controller.signal };
    if (timeoutMs) options.timeout = timeoutMs;
    outcome = { ok: true, result: await client.callTool({ name, arguments: args }, undefined, options) };
  } catch (error) {
    outcome = { ...failure(error), aborted: controller.signal.aborted };
  }
  watching = false;
  if (done) writeFileSync(done, '');
  return outcome;
}

async function script(client) {
  const { steps } = JSON.parse(readFileSync(scriptFile, 'utf8'));
  const running = [];
  for (const each of steps) {
    const call = step(client, each);
    running.push(call);
    if (!each.background) await call;
  }
  return Promise.all(running);
}

async function main() {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: 'brivex-test', version: '1.0.0' });
  try {
    await client.connect(transport);
  } catch (error) {
    return failure(error);
  }
  const out = { ok: true, protocolVersion: transport.protocolVersion ?? null };
  try {
    out.serverVersion = client.getServerVersion();
    out.capabilities = client.getServerCapabilities();
    out.ping = await client.ping();
    if (mode === 'session') {
      out.tools = (await client.listTools()).tools;
      out.listServers = await client.callTool({ name: 'list_servers', arguments: {} });
      try {
        out.unknown = { ok: true, result: await client.callTool({ name: 'List_servers' }) };
      } catch (error) {
        out.unknown = failure(error);
      }
      await transport.terminateSession();
    } else if (mode === 'calls') {
      out.calls = 0;
      out.failures = 0;
      const until = Date.now() + seconds * 1000;
      while (Date.now() < until) {
        try {
          const result = await client.callTool({ name: 'list_servers', arguments: {} });
          if (result.isError) throw new Error(JSON.stringify(result));
          out.calls += 1;
        } catch (error) {
          out.failures += 1;
          out.firstFailure ??= failure(error);
        }
      }
    } else if (mode === 'script') {
      out.results = await script(client);
      out.pingAfter = await client.ping();
    }
  } catch (error) {
    Object.assign(out, failure(error));
  }
  await client.close();
  return out;
}

const result = await main();
// A pipe is written asynchronously: exit once the whole report is out.
process.stdout.write(JSON.stringify(result) + '\n', () => process.exit(0));
