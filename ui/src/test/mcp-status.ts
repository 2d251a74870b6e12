// An MCP status for tests: a running server on the default port.
import type { McpStatus } from '../lib/commands';

export const mcpStatus = (changes: Partial<McpStatus> = {}): McpStatus => ({
  enabled: true,
  port: 47615,
  running: true,
  error: null,
  token: 't',
  addCommand: 'claude mcp add',
  autoApprove: false,
  ...changes,
});
