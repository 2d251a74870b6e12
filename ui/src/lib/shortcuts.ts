// The window-wide keyboard shortcuts of the main page.

export interface KeyLike {
  /** Physical key position, e.g. "KeyK". */
  code: string;
  /** The character typed. */
  key: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  repeat: boolean;
}

export interface ShortcutContext {
  hostKeyOpen: boolean;
  editorOpen: boolean;
  mcpSettingsOpen: boolean;
  paletteOpen: boolean;
  /** Where the key event comes from. */
  focusInDialog: boolean;
  focusInTextField: boolean;
  focusInTerminal: boolean;
}

/** null: the key is left to the page. Otherwise its default is suppressed and
 * the action (if any) runs. */
export type ShortcutDecision = null | { action: 'openPalette' | 'toggleTelemetry' | 'newProfile' | null };

export function decideShortcut(e: KeyLike, ctx: ShortcutContext): ShortcutDecision {
  if (!e.ctrlKey || e.altKey || e.metaKey) return null;
  const focusInside = ctx.focusInDialog || ctx.focusInTextField || ctx.focusInTerminal;

  if (e.code === 'KeyK') {
    if (ctx.hostKeyOpen || ctx.editorOpen || ctx.mcpSettingsOpen) return null;
    if (!e.shiftKey && focusInside) return null;
    return { action: e.repeat || ctx.paletteOpen ? null : 'openPalette' };
  }
  if (e.code === 'KeyB' && e.shiftKey) {
    if (ctx.hostKeyOpen || ctx.paletteOpen || ctx.mcpSettingsOpen) return null;
    return { action: e.repeat ? null : 'toggleTelemetry' };
  }
  if (!e.shiftKey && (e.key === 'n' || e.key === 'N')) {
    if (ctx.editorOpen || focusInside || ctx.hostKeyOpen || ctx.mcpSettingsOpen) return null;
    return { action: 'newProfile' };
  }
  return null;
}

/** Where a key event's target sits, as the shortcuts judge it. */
export function focusContext(
  target: EventTarget | null,
): Pick<ShortcutContext, 'focusInDialog' | 'focusInTextField' | 'focusInTerminal'> {
  if (!(target instanceof Element)) {
    return { focusInDialog: false, focusInTextField: false, focusInTerminal: false };
  }
  return {
    focusInDialog: target.closest('dialog, [role="dialog"], [role="alertdialog"]') !== null,
    focusInTextField:
      target.matches('input, textarea, select') || (target instanceof HTMLElement && target.isContentEditable),
    focusInTerminal: target.closest('.xterm') !== null,
  };
}
