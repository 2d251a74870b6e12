// Entries of the command palette and their filtering.
import { fuzzyScore } from './fuzzy';

export interface PaletteCommand {
  /** Unique in the list. */
  id: string;
  title: string;
  hint?: string;
  run: () => void;
}

export interface PaletteMatch {
  command: PaletteCommand;
  /** Title positions to highlight; empty when nothing was typed. */
  indices: number[];
}

export function filterCommands(query: string, commands: readonly PaletteCommand[]): PaletteMatch[] {
  if (query.trim() === '') return commands.map((command) => ({ command, indices: [] }));
  const scored: (PaletteMatch & { score: number })[] = [];
  for (const command of commands) {
    const match = fuzzyScore(query, command.title);
    if (match) scored.push({ command, indices: match.indices, score: match.score });
  }
  // Array.prototype.sort is stable: equal scores keep the list order.
  scored.sort((a, b) => b.score - a.score);
  return scored.map(({ command, indices }) => ({ command, indices }));
}

export type ConnectionState = 'idle' | 'connecting' | 'connected' | 'error';

/** What the entries depend on. */
export interface PaletteState {
  profiles: readonly { name: string }[];
  connections: Readonly<Record<string, ConnectionState | undefined>>;
  activeProfile: string | null;
  /** The active profile's selected tab, if it has one. */
  activeTab: number | null;
  mcpEnabled: boolean;
}

export interface PaletteActions {
  connect(name: string): void;
  newTab(name: string): void;
  closeTab(name: string, tab: number): void;
  disconnect(name: string): void;
  newProfile(): void;
  editProfile(name: string): void;
  showAssistant(): void;
  openMcpSettings(): void;
  toggleTelemetry(): void;
}

export function buildPaletteEntries(state: PaletteState, actions: PaletteActions): PaletteCommand[] {
  const entries: PaletteCommand[] = [];
  const names = state.profiles.map((p) => p.name);
  const active = state.activeProfile;
  const activeConnected = active !== null && state.connections[active] === 'connected';

  for (const name of names) {
    entries.push({
      id: `connect:${name}`,
      title: `Conectar: ${name}`,
      hint: state.connections[name] === 'connected' ? 'Conectado' : undefined,
      run: () => actions.connect(name),
    });
  }
  if (active !== null && activeConnected) {
    entries.push({
      id: 'new-tab',
      title: 'Nueva pestaña',
      hint: 'Ctrl+Shift+T',
      run: () => actions.newTab(active),
    });
  }
  if (active !== null && state.activeTab !== null) {
    const tab = state.activeTab;
    entries.push({
      id: 'close-tab',
      title: 'Cerrar pestaña',
      hint: 'Ctrl+Shift+W',
      run: () => actions.closeTab(active, tab),
    });
  }
  if (active !== null && activeConnected) {
    entries.push({
      id: `disconnect:${active}`,
      title: `Desconectar: ${active}`,
      run: () => actions.disconnect(active),
    });
  }
  entries.push({
    id: 'new-profile',
    title: 'Nuevo servidor',
    hint: 'Ctrl+N',
    run: () => actions.newProfile(),
  });
  for (const name of names) {
    entries.push({ id: `edit:${name}`, title: `Editar: ${name}`, run: () => actions.editProfile(name) });
  }
  if (state.mcpEnabled) {
    entries.push({ id: 'claude-activity', title: 'Actividad de Claude', run: () => actions.showAssistant() });
  }
  entries.push({ id: 'mcp-settings', title: 'Ajustes de Claude (MCP)', run: () => actions.openMcpSettings() });
  entries.push({
    id: 'telemetry',
    title: 'Mostrar/ocultar telemetría',
    hint: 'Ctrl+Shift+B',
    run: () => actions.toggleTelemetry(),
  });
  return entries;
}
