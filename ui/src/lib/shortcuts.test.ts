// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { decideShortcut, focusContext, type KeyLike, type ShortcutContext } from './shortcuts';

const key = (code: string, keyText: string, extra: Partial<KeyLike> = {}): KeyLike => ({
  code,
  key: keyText,
  ctrlKey: true,
  shiftKey: false,
  altKey: false,
  metaKey: false,
  repeat: false,
  ...extra,
});
const ctrlK = key('KeyK', 'k');
const ctrlShiftK = key('KeyK', 'K', { shiftKey: true });
const ctrlShiftB = key('KeyB', 'B', { shiftKey: true });
const ctrlN = key('KeyN', 'n');

const idle: ShortcutContext = {
  hostKeyOpen: false,
  editorOpen: false,
  mcpSettingsOpen: false,
  paletteOpen: false,
  focusInDialog: false,
  focusInTextField: false,
  focusInTerminal: false,
};

const open = { action: 'openPalette' } as const;
const telemetry = { action: 'toggleTelemetry' } as const;
const newProfile = { action: 'newProfile' } as const;
const suppressed = { action: null } as const;

describe('decideShortcut', () => {
  it.each<[string, KeyLike, Partial<ShortcutContext>, ReturnType<typeof decideShortcut>]>([
    ['Ctrl+K opens the palette', ctrlK, {}, open],
    ['Ctrl+K by position on another layout', key('KeyK', 'л'), {}, open],
    ['Ctrl+K inside the terminal reaches the terminal', ctrlK, { focusInTerminal: true, focusInTextField: true }, null],
    ['Ctrl+K in a text field is left to it', ctrlK, { focusInTextField: true }, null],
    ['Ctrl+K in a dialog is left to it', ctrlK, { focusInDialog: true }, null],
    [
      'Ctrl+Shift+K in the terminal opens the palette',
      ctrlShiftK,
      { focusInTerminal: true, focusInTextField: true },
      open,
    ],
    ['Ctrl+Shift+K in a text field opens the palette', ctrlShiftK, { focusInTextField: true }, open],
    ['Ctrl+K held down does not reopen', key('KeyK', 'k', { repeat: true }), {}, suppressed],
    [
      'Ctrl+Shift+K while the palette is open is only suppressed',
      ctrlShiftK,
      { paletteOpen: true, focusInDialog: true, focusInTextField: true },
      suppressed,
    ],
    ['Ctrl+K with the host-key dialog open', ctrlShiftK, { hostKeyOpen: true }, null],
    ['Ctrl+K with the editor open', ctrlShiftK, { editorOpen: true }, null],
    ['Ctrl+K with the MCP settings open', ctrlShiftK, { mcpSettingsOpen: true }, null],
    ['Ctrl+Alt+K', key('KeyK', 'k', { altKey: true }), {}, null],
    ['Ctrl+Meta+K', key('KeyK', 'k', { metaKey: true }), {}, null],
    ['K without Ctrl', key('KeyK', 'k', { ctrlKey: false }), {}, null],

    ['Ctrl+Shift+B toggles telemetry', ctrlShiftB, {}, telemetry],
    ['Ctrl+Shift+B works in a text field', ctrlShiftB, { focusInTextField: true }, telemetry],
    [
      'Ctrl+Shift+B works in the terminal and the editor',
      ctrlShiftB,
      { focusInTerminal: true, editorOpen: true },
      telemetry,
    ],
    ['Ctrl+Shift+B held down', key('KeyB', 'B', { shiftKey: true, repeat: true }), {}, suppressed],
    ['Ctrl+Shift+B with the palette open', ctrlShiftB, { paletteOpen: true }, null],
    ['Ctrl+Shift+B with the host-key dialog open', ctrlShiftB, { hostKeyOpen: true }, null],
    ['Ctrl+Shift+B with the MCP settings open', ctrlShiftB, { mcpSettingsOpen: true }, null],
    ['Ctrl+B without Shift', key('KeyB', 'b'), {}, null],

    ['Ctrl+N opens a new profile', ctrlN, {}, newProfile],
    ['Ctrl+N by the character, capital', key('KeyN', 'N'), {}, newProfile],
    ['Ctrl+N by the character on another layout', key('Semicolon', 'n'), {}, newProfile],
    ['Ctrl+N not by position', key('KeyN', 'т'), {}, null],
    ['Ctrl+N in a text field', ctrlN, { focusInTextField: true }, null],
    ['Ctrl+N in the terminal', ctrlN, { focusInTerminal: true }, null],
    ['Ctrl+N in a dialog', ctrlN, { focusInDialog: true }, null],
    ['Ctrl+N with the editor open', ctrlN, { editorOpen: true }, null],
    ['Ctrl+N with the host-key dialog open', ctrlN, { hostKeyOpen: true }, null],
    ['Ctrl+N with the MCP settings open', ctrlN, { mcpSettingsOpen: true }, null],
    ['Ctrl+Shift+N', key('KeyN', 'N', { shiftKey: true }), {}, null],
  ])('%s', (_name, event, context, expected) => {
    expect(decideShortcut(event, { ...idle, ...context })).toEqual(expected);
  });
});

describe('focusContext', () => {
  document.body.innerHTML = `
    <button id="plain"></button>
    <input id="field">
    <div id="editable" contenteditable="true"></div>
    <div role="dialog"><button id="in-dialog"></button></div>
    <div class="xterm"><textarea id="terminal"></textarea></div>`;
  const at = (id: string) => focusContext(document.getElementById(id));

  it.each([
    ['plain', { focusInDialog: false, focusInTextField: false, focusInTerminal: false }],
    ['field', { focusInDialog: false, focusInTextField: true, focusInTerminal: false }],
    ['editable', { focusInDialog: false, focusInTextField: true, focusInTerminal: false }],
    ['in-dialog', { focusInDialog: true, focusInTextField: false, focusInTerminal: false }],
    ['terminal', { focusInDialog: false, focusInTextField: true, focusInTerminal: true }],
  ])('%s', (id, expected) => {
    expect(at(id)).toEqual(expected);
  });
});
