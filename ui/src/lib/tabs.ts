// The tab strip's rules: titles, which panel shows, and the keys that the terminal lets
// through to the page.
import type { TerminalTab } from './connection-flow';
import type { KeyLike } from './shortcuts';

/** The n-th tab of a profile (from 0) is titled by its position among that profile's tabs. */
export function tabTitle(profile: string, position: number): string {
  return position === 0 ? profile : `${profile} (${position + 1})`;
}

export interface TabView {
  tabs: readonly TerminalTab[];
  activeProfile: string | null;
  selected: Readonly<Record<string, number | undefined>>;
  claudeVisible: boolean;
  claudeActive: boolean;
}

export function claudeShown(v: TabView): boolean {
  return v.claudeVisible && v.claudeActive;
}

/** The tab shown in the main area (its terminal is the active one), if any. */
export function shownTab(v: TabView): number | null {
  if (v.activeProfile === null || claudeShown(v)) return null;
  const key = v.selected[v.activeProfile];
  return v.tabs.some((t) => t.key === key && t.profile === v.activeProfile) ? (key ?? null) : null;
}

export function stripTabs(v: TabView): { tab: TerminalTab; title: string }[] {
  return v.tabs
    .filter((t) => t.profile === v.activeProfile)
    .map((tab, i) => ({ tab, title: tabTitle(tab.profile, i) }));
}

/** A key held with Ctrl and Shift and neither Alt nor Meta: its letter, by position. */
function ctrlShiftLetter(e: KeyLike): string | null {
  if (!e.ctrlKey || !e.shiftKey || e.altKey || e.metaKey) return null;
  if (/^Key[A-Z]$/.test(e.code)) return e.code.slice(3);
  // Synthetic events may carry no position.
  return e.code === '' || e.code === 'Unidentified' ? e.key.toUpperCase() : null;
}

export type TerminalKeyAction = 'copy' | 'paste' | 'withhold' | 'terminal';

/** What the terminal widget does with a key: copy and paste are ours, the page's
 * shortcuts are withheld from it, everything else is the terminal's. */
export function terminalKeyAction(e: KeyLike): TerminalKeyAction {
  switch (ctrlShiftLetter(e)) {
    case 'C':
      return 'copy';
    case 'V':
      return 'paste';
    case 'T':
    case 'W':
    case 'B':
    case 'K':
      return 'withhold';
    default:
      return 'terminal';
  }
}

export interface TabKeyContext {
  focusInDialog: boolean;
  /** A text field that is not the terminal's own. */
  focusInTextField: boolean;
  activeProfile: string | null;
  claudeShown: boolean;
  /** The active profile's selected tab. */
  selectedTab: number | null;
}

/** null: the key is not ours (its default stays). */
export type TabKeyDecision = null | { action: 'new' } | { action: 'close'; key: number | null };

export function decideTabKey(e: KeyLike, ctx: TabKeyContext): TabKeyDecision {
  const letter = ctrlShiftLetter(e);
  if (letter !== 'T' && letter !== 'W') return null;
  if (ctx.focusInDialog || ctx.focusInTextField || ctx.activeProfile === null) return null;
  if (letter === 'T') return { action: 'new' };
  if (ctx.claudeShown) return null;
  return { action: 'close', key: ctx.selectedTab };
}
