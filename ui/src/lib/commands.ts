// The command layer: every view calls the program through these wrappers.
import { channel, invoke } from './bridge';

/** What a failed command call yields to a view. */
export interface CommandError {
  /** The program's error variant name, or "Unknown". */
  kind: string;
  message: string;
  /** Only for the host-key errors, when the program sends it as a text. */
  fingerprint?: string;
}

export interface Profile {
  name: string;
  host: string;
  port: number;
  user: string;
  services: string[];
  mcp_enabled: boolean;
  mcp_user: string | null;
  allow_elevated: boolean;
}

export interface McpStatus {
  enabled: boolean;
  port: number;
  running: boolean;
  error: string | null;
  token: string;
  addCommand: string;
  autoApprove: boolean;
}

/** The page's way back on a command's channel. */
export interface MessageStream {
  acknowledge(total: number): void;
}

export type MessageHandler = (message: unknown, stream: MessageStream) => void;

export function normalizeError(value: unknown): CommandError {
  if (typeof value === 'object' && value !== null && 'kind' in value && 'message' in value) {
    const error: CommandError = { kind: String(value.kind), message: String(value.message) };
    if ('fingerprint' in value && typeof value.fingerprint === 'string') {
      error.fingerprint = value.fingerprint;
    }
    return error;
  }
  return { kind: 'Unknown', message: typeof value === 'string' ? value : 'Error desconocido' };
}

/** Calls a command; a failure is rethrown as its CommandError. */
export async function invokeCommand<T = unknown>(
  name: string,
  args?: Record<string, unknown>,
): Promise<T> {
  try {
    return (await invoke(name, args)) as T;
  } catch (error) {
    throw normalizeError(error);
  }
}

/** Calls a command that streams messages back through an `onEvent` channel. */
function invokeWithChannel<T>(
  name: string,
  args: Record<string, unknown>,
  onEvent: MessageHandler,
): Promise<T> {
  let onEventChannel: ReturnType<typeof channel>;
  const stream: MessageStream = { acknowledge: (total) => onEventChannel.acknowledge(total) };
  try {
    onEventChannel = channel((message) => onEvent(message, stream));
  } catch (error) {
    return Promise.reject(normalizeError(error));
  }
  return invokeCommand<T>(name, { ...args, onEvent: onEventChannel });
}

export const listProfiles = () => invokeCommand<Profile[]>('list_profiles');

export const saveProfile = (profile: Profile, originalName: string | null) =>
  invokeCommand<Profile[]>('save_profile', { profile, originalName });

export const deleteProfile = (name: string) => invokeCommand<Profile[]>('delete_profile', { name });

export const connect = (name: string) => invokeCommand<null>('connect', { name });

export const trustHostKey = (name: string, fingerprint: string) =>
  invokeCommand<null>('trust_host_key', { name, fingerprint });

/** Resolves with the new terminal's number. */
export const openTerminal = (name: string, cols: number, rows: number, onEvent: MessageHandler) =>
  invokeWithChannel<number>('open_terminal', { name, cols, rows }, onEvent);

export const terminalInput = (id: number, data: string) =>
  invokeCommand<null>('terminal_input', { id, data });

export const terminalResize = (id: number, cols: number, rows: number) =>
  invokeCommand<null>('terminal_resize', { id, cols, rows });

export const closeTerminal = (id: number) => invokeCommand<null>('close_terminal', { id });

export const disconnect = (name: string) => invokeCommand<null>('disconnect', { name });

export const startTelemetry = (name: string, onEvent: MessageHandler) =>
  invokeWithChannel<null>('start_telemetry', { name }, onEvent);

export const stopTelemetry = (name: string) => invokeCommand<null>('stop_telemetry', { name });

export const mcpSubscribe = (onEvent: MessageHandler) =>
  invokeWithChannel<null>('mcp_subscribe', {}, onEvent);

export const mcpAnswer = (id: number, approved: boolean, reason: string | null) =>
  invokeCommand<null>('mcp_answer', { id, approved, reason });

export const mcpStatus = () => invokeCommand<McpStatus>('mcp_status');

export const mcpSetEnabled = (enabled: boolean, port: number) =>
  invokeCommand<McpStatus>('mcp_set_enabled', { enabled, port });

export const mcpSetAutoApprove = (enabled: boolean) =>
  invokeCommand<McpStatus>('mcp_set_auto_approve', { enabled });

export const mcpRegenerateToken = () => invokeCommand<McpStatus>('mcp_regenerate_token');

/** Asks the program to reveal the main window. Called straight through the
 * bridge; its failures are not converted. */
export const appReady = () => invoke('app_ready');

/** The update pass's last status, for the splash page; straight through the bridge too. */
export const updateStatus = () => invoke('update_status');
