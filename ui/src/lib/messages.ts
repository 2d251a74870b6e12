// What the program sends the main page, as readers (./wire): the answers of its commands and
// the messages of its channels (terminal output, telemetry, the assistant bridge's events).
// Each reader is typed by the page's own type of the message, so the two cannot drift apart.
import type { McpEvent } from './activity';
import type { McpStatus, Profile } from './commands';
import type { ExitKind } from './connection-flow';
import type { ServiceState, TelemetryEvent } from './telemetry';
import { bool, listOf, nullable, num, object, oneOf, tagged, text, whole, type Reader } from './wire';

export const profile: Reader<Profile> = object({
  name: text,
  host: text,
  port: whole,
  user: text,
  services: listOf(text),
  mcp_enabled: bool,
  mcp_user: nullable(text),
  allow_elevated: bool,
});

export const profiles: Reader<Profile[]> = listOf(profile);

export const mcpStatus: Reader<McpStatus> = object({
  enabled: bool,
  port: whole,
  running: bool,
  error: nullable(text),
  token: text,
  addCommand: text,
  autoApprove: bool,
});

/** A terminal's channel: its output (the bytes in base64) and, once, its end. */
export type TerminalMessage = { type: 'output'; data: string } | { type: 'exit'; kind: ExitKind; reason: string };

export const terminalMessage: Reader<TerminalMessage> = tagged('type', {
  output: { data: text },
  exit: { kind: oneOf('finished', 'lost'), reason: text },
});

const service: Reader<ServiceState> = object({ name: text, state: text });

export const telemetryEvent: Reader<TelemetryEvent> = tagged('type', {
  sample: {
    cpuPercent: nullable(num),
    memUsedKb: num,
    memTotalKb: num,
    diskUsedKb: num,
    diskTotalKb: num,
    load: listOf(num),
    uptimeSecs: num,
    services: listOf(service),
  },
  unavailable: { message: text },
  stopped: { reason: text },
});

const request = {
  id: whole,
  profile: text,
  user: text,
  cwd: nullable(text),
  commands: listOf(text),
  elevated: bool,
  timeoutSecs: whole,
};

const call = {
  id: whole,
  at: text,
  tool: text,
  profile: nullable(text),
  summary: text,
  outcome: oneOf('ok', 'approved', 'rejected', 'expired', 'cancelled', 'error'),
  durationMs: whole,
  detail: nullable(text),
};

export const mcpEvent: Reader<McpEvent> = tagged('type', {
  approvalRequested: { ...request, auto: bool },
  approvalClosed: { id: whole, decision: oneOf('approved', 'rejected', 'expired', 'cancelled') },
  output: { id: whole, index: whole, chunk: text, stderr: bool },
  call: { ...call, approvalId: nullable(whole) },
  connection: { profile: text, open: bool },
  server: { running: bool, port: whole, error: nullable(text) },
});
