// The terminal widget's settings.
import type { ITerminalOptions } from '@xterm/xterm';

export const TERMINAL_SCROLLBACK = 5000;

/** `fontFamily`: the page's `--font-mono` as the document computes it. */
export function terminalOptions(fontFamily: string): ITerminalOptions {
  return {
    fontFamily: fontFamily.trim() || 'monospace',
    fontSize: 14,
    cursorBlink: true,
    scrollback: TERMINAL_SCROLLBACK,
    theme: {
      background: '#0A0A0A',
      foreground: '#EDEDED',
      cursor: '#EDEDED',
      cursorAccent: '#0A0A0A',
      selectionBackground: 'rgba(124, 140, 255, 0.30)',
    },
  };
}
