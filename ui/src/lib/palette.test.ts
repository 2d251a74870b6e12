import { describe, expect, it, vi } from 'vitest';
import { buildPaletteEntries, filterCommands, type PaletteActions, type PaletteState } from './palette';

const entry = (id: string, title: string) => ({ id, title, run: () => {} });
const ids = (list: { command: { id: string } }[]) => list.map((m) => m.command.id);

describe('filterCommands', () => {
  const list = [
    entry('a', 'Conectar: web'),
    entry('b', 'Nuevo servidor'),
    entry('c', 'Editar: web'),
    entry('d', 'Conectar: web'),
  ];

  it.each(['', '  '])('a blank query %j keeps every entry in order', (query) => {
    expect(filterCommands(query, list)).toEqual(list.map((command) => ({ command, indices: [] })));
  });

  it('drops entries without a match and sorts by score, ties in list order', () => {
    // "web" starts earlier in c than in a and d, which tie and keep their order.
    expect(ids(filterCommands('web', list))).toEqual(['c', 'a', 'd']);
    expect(ids(filterCommands('nuevo', list))).toEqual(['b']);
  });
});

describe('buildPaletteEntries', () => {
  const actions: PaletteActions = {
    connect: vi.fn(),
    newTab: vi.fn(),
    closeTab: vi.fn(),
    disconnect: vi.fn(),
    newProfile: vi.fn(),
    editProfile: vi.fn(),
    showAssistant: vi.fn(),
    openMcpSettings: vi.fn(),
    toggleTelemetry: vi.fn(),
  };
  const base: PaletteState = {
    profiles: [{ name: 'web' }, { name: 'db' }],
    connections: {},
    activeProfile: null,
    activeTab: null,
    mcpEnabled: false,
  };

  it.each<[string, Partial<PaletteState>, string[]]>([
    [
      'nothing connected',
      {},
      ['connect:web', 'connect:db', 'new-profile', 'edit:web', 'edit:db', 'mcp-settings', 'telemetry'],
    ],
    [
      'the active profile connected, with a tab, MCP on',
      { activeProfile: 'db', connections: { db: 'connected' }, activeTab: 4, mcpEnabled: true },
      [
        'connect:web',
        'connect:db',
        'new-tab',
        'close-tab',
        'disconnect:db',
        'new-profile',
        'edit:web',
        'edit:db',
        'claude-activity',
        'mcp-settings',
        'telemetry',
      ],
    ],
    [
      'another profile connected, the active one connecting',
      { activeProfile: 'db', connections: { web: 'connected', db: 'connecting' } },
      ['connect:web', 'connect:db', 'new-profile', 'edit:web', 'edit:db', 'mcp-settings', 'telemetry'],
    ],
  ])('%s', (_name, state, expected) => {
    expect(buildPaletteEntries({ ...base, ...state }, actions).map((e) => e.id)).toEqual(expected);
  });

  it('gives titles and hints, and runs the action with its profile', () => {
    const entries = buildPaletteEntries(
      { ...base, activeProfile: 'db', connections: { db: 'connected' }, activeTab: 4 },
      actions,
    );
    const byId = new Map(entries.map((e) => [e.id, e]));
    expect(byId.get('connect:db')).toMatchObject({ title: 'Conectar: db', hint: 'Conectado' });
    expect(byId.get('connect:web')?.hint).toBeUndefined();
    expect(byId.get('new-tab')).toMatchObject({ title: 'Nueva pestaña', hint: 'Ctrl+Shift+T' });
    expect(byId.get('close-tab')).toMatchObject({ title: 'Cerrar pestaña', hint: 'Ctrl+Shift+W' });
    expect(byId.get('disconnect:db')?.title).toBe('Desconectar: db');
    expect(byId.get('disconnect:db')?.hint).toBeUndefined();
    expect(byId.get('new-profile')).toMatchObject({ title: 'Nuevo servidor', hint: 'Ctrl+N' });
    expect(byId.get('edit:web')?.title).toBe('Editar: web');
    expect(byId.get('mcp-settings')?.title).toBe('Ajustes de Claude (MCP)');
    expect(byId.get('telemetry')).toMatchObject({ title: 'Mostrar/ocultar telemetría', hint: 'Ctrl+Shift+B' });

    byId.get('connect:web')?.run();
    byId.get('close-tab')?.run();
    byId.get('edit:db')?.run();
    expect(actions.connect).toHaveBeenCalledWith('web');
    expect(actions.closeTab).toHaveBeenCalledWith('db', 4);
    expect(actions.editProfile).toHaveBeenCalledWith('db');
  });
});
