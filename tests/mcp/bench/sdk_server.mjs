// The yardstick for the MCP throughput benchmark: the official TypeScript SDK's own
// McpServer over its streamable-HTTP transport, serving a list_servers tool that does the
// same work as Brivex's (see run.sh).
//
//   node sdk_server.mjs <data folder> <port> <token>
//
// Stateful sessions (one McpServer and one transport per session, the SDK's documented
// pattern), JSON answers to POST like Brivex's server, a bearer token and Host check before
// the transport sees a request. list_servers reads <data folder>/profiles.toml on every
// call, keeps the profiles with mcp_enabled = true, answers the same JSON text
// ([{"connected": false, "name": …}] indented by two), hands a call event to an
// in-process subscriber and appends one JSON line to <data folder>/audit-sdk/<UTC day>.jsonl
// (the folder made, 0700, on each call; the file opened, appended and closed each call).
// Prints "ready" on standard output once listening; ends on SIGTERM or the end of stdin.
import { randomBytes, timingSafeEqual } from 'node:crypto';
import { promises as fsp } from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { McpServer } from '../client/node_modules/@modelcontextprotocol/sdk/dist/esm/server/mcp.js';
import { StreamableHTTPServerTransport } from '../client/node_modules/@modelcontextprotocol/sdk/dist/esm/server/streamableHttp.js';
import { isInitializeRequest } from '../client/node_modules/@modelcontextprotocol/sdk/dist/esm/types.js';

const [data, portText, token] = process.argv.slice(2);
const port = Number(portText);
const profilesPath = path.join(data, 'profiles.toml');
const auditFolder = path.join(data, 'audit-sdk');
const wanted = Buffer.from(`Bearer ${token}`);
const hosts = new Set([`127.0.0.1:${port}`, `localhost:${port}`, `[::1]:${port}`]);

// The profile list of profiles.toml: the [[profile]] tables with their name and
// mcp_enabled keys. Enough of TOML for the file the benchmark writes, and it refuses
// what it does not understand, as Brivex's reader refuses a corrupt file.
function parseProfiles(text) {
  const profiles = [];
  let current = null;
  let inArray = false;
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (inArray) {
      if (line.startsWith(']')) inArray = false;
      continue;
    }
    if (line === '' || line.startsWith('#')) continue;
    if (line === '[[profile]]') {
      current = { name: null, mcp_enabled: false };
      profiles.push(current);
      continue;
    }
    const eq = line.indexOf('=');
    if (eq < 0 || current === null) throw new Error(`unexpected line: ${line}`);
    const key = line.slice(0, eq).trim();
    const value = line.slice(eq + 1).trim();
    if (value === '[') {
      inArray = true;
    } else if (key === 'name') {
      current.name = JSON.parse(value);
    } else if (key === 'mcp_enabled') {
      if (value !== 'true' && value !== 'false') throw new Error('mcp_enabled: not a boolean');
      current.mcp_enabled = value === 'true';
    }
  }
  for (const p of profiles) if (typeof p.name !== 'string') throw new Error('profile without a name');
  return profiles;
}

let delivered = 0;
const sendEvent = () => {
  delivered += 1;
  return true;
};

async function listServers() {
  const at = new Date().toISOString();
  let profiles;
  try {
    profiles = parseProfiles(await fsp.readFile(profilesPath, 'utf8'));
  } catch {
    return { content: [{ type: 'text', text: 'server list unavailable' }], isError: true };
  }
  const entries = profiles.filter((p) => p.mcp_enabled).map((p) => ({ connected: false, name: p.name }));
  const text = JSON.stringify(entries, null, 2);
  sendEvent({ at, tool: 'list_servers', summary: `${entries.length} servers`, outcome: 'ok' });
  const line = JSON.stringify({
    ts: at, tool: 'list_servers', profile: null, args: {}, outcome: 'ok', exit_codes: [], output_bytes: 0,
  }) + '\n';
  await fsp.mkdir(auditFolder, { recursive: true, mode: 0o700 });
  await fsp.appendFile(path.join(auditFolder, `${at.slice(0, 10)}.jsonl`), line, { mode: 0o600 });
  return { content: [{ type: 'text', text }], isError: false };
}

function newServer() {
  const server = new McpServer({ name: 'sdk-bench', version: '1.0.0' });
  server.registerTool(
    'list_servers',
    { description: 'The servers the assistant may reach, with their connection flags.' },
    listServers,
  );
  return server;
}

const transports = new Map();

function refuse(res, status, code, message) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify({ jsonrpc: '2.0', error: { code, message }, id: null }));
}

function authorised(req) {
  if (req.headers.origin !== undefined) return 403;
  if (!hosts.has(req.headers.host ?? '')) return 403;
  const given = Buffer.from(req.headers.authorization ?? '');
  if (given.length !== wanted.length || !timingSafeEqual(given, wanted)) return 401;
  return 200;
}

async function readJson(req) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  return JSON.parse(Buffer.concat(chunks).toString('utf8'));
}

const httpServer = http.createServer(async (req, res) => {
  try {
    if (new URL(req.url, 'http://x').pathname !== '/mcp') {
      res.writeHead(404).end();
      return;
    }
    const gate = authorised(req);
    if (gate !== 200) {
      res.writeHead(gate, { 'Content-Length': 0 }).end();
      return;
    }
    const sessionId = req.headers['mcp-session-id'];
    if (sessionId !== undefined) {
      const transport = transports.get(sessionId);
      if (transport === undefined) {
        refuse(res, 404, -32001, 'Session not found');
        return;
      }
      await transport.handleRequest(req, res);
      return;
    }
    if (req.method !== 'POST') {
      refuse(res, 400, -32000, 'Bad Request: No valid session ID provided');
      return;
    }
    let body;
    try {
      body = await readJson(req);
    } catch {
      refuse(res, 400, -32700, 'Parse error');
      return;
    }
    if (!isInitializeRequest(body)) {
      refuse(res, 400, -32000, 'Bad Request: No valid session ID provided');
      return;
    }
    const transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomBytes(32).toString('hex'),
      enableJsonResponse: true,
      onsessioninitialized: (id) => transports.set(id, transport),
    });
    transport.onclose = () => {
      if (transport.sessionId) transports.delete(transport.sessionId);
    };
    await newServer().connect(transport);
    await transport.handleRequest(req, res, body);
  } catch (error) {
    if (!res.headersSent) refuse(res, 500, -32603, `Internal error: ${error?.message ?? error}`);
  }
});
httpServer.keepAliveTimeout = 60_000;

function end() {
  process.stderr.write(`sdk_server: ${delivered} events delivered\n`);
  process.exit(0);
}
process.on('SIGTERM', end);
process.on('SIGINT', end);
process.stdin.on('end', end);
process.stdin.resume();

httpServer.listen(port, '127.0.0.1', () => process.stdout.write('ready\n'));
