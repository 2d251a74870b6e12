// The assistant's side of the MCP server tests: the official TypeScript SDK client over the
// streamable-HTTP transport with a bearer token.
//
//   node sdk_client.mjs session <url> <token>   connect, tools/list, list_servers, ping, an
//                                                unknown tool, end the session
//   node sdk_client.mjs connect <url> <token>   connect and ping only
//
// Prints one JSON object on standard output and exits 0 whatever the server answered, so
// that the test reads every outcome, failures included.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [mode, url, token] = process.argv.slice(2);

function failure(error) {
  return { ok: false, code: error?.code ?? null, message: String(error?.message ?? error) };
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
    }
  } catch (error) {
    Object.assign(out, failure(error));
  }
  await client.close();
  return out;
}

const result = await main();
process.stdout.write(JSON.stringify(result) + '\n');
process.exit(0);
