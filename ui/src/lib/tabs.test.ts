import { describe, expect, it } from 'vitest';
import type { KeyLike } from './shortcuts';
import { decideTabKey, shownTab, stripTabs, terminalKeyAction, type TabKeyContext, type TabView } from './tabs';

const key = (letter: string, extra: Partial<KeyLike> = {}): KeyLike => ({
  code: `Key${letter.toUpperCase()}`,
  key: letter.toUpperCase(),
  ctrlKey: true,
  shiftKey: true,
  altKey: false,
  metaKey: false,
  repeat: false,
  ...extra,
});

describe('the strip', () => {
  const view: TabView = {
    tabs: [
      { key: 1, profile: 'web' },
      { key: 2, profile: 'db' },
      { key: 5, profile: 'web' },
      { key: 7, profile: 'web' },
    ],
    activeProfile: 'web',
    selected: { web: 5, db: 2 },
    claudeVisible: true,
    claudeActive: false,
  };

  it('titles follow the position among the active profile tabs; closing renumbers', () => {
    expect(stripTabs(view).map((t) => [t.tab.key, t.title])).toEqual([
      [1, 'web'],
      [5, 'web (2)'],
      [7, 'web (3)'],
    ]);
    const closed = { ...view, tabs: view.tabs.filter((t) => t.key !== 1) };
    expect(stripTabs(closed).map((t) => t.title)).toEqual(['web', 'web (2)']);
  });

  it.each<[string, Partial<TabView>, number | null]>([
    ['the active profile selected tab', {}, 5],
    ['none while the Claude tab is shown', { claudeActive: true }, null],
    ['the terminal when Claude is active but not visible', { claudeActive: true, claudeVisible: false }, 5],
    ['none without an active profile', { activeProfile: null }, null],
    ['none when the profile has no selected tab', { selected: { db: 2 } }, null],
    ['another profile tab', { activeProfile: 'db' }, 2],
  ])('shown: %s', (_name, changes, shown) => {
    expect(shownTab({ ...view, ...changes })).toBe(shown);
  });
});

describe('terminalKeyAction', () => {
  it.each<[string, KeyLike, string]>([
    ['Ctrl+Shift+C copies', key('c'), 'copy'],
    ['Ctrl+Shift+V pastes', key('v'), 'paste'],
    ['Ctrl+Shift+T is withheld for the tabs', key('t'), 'withhold'],
    ['Ctrl+Shift+W is withheld for the tabs', key('w'), 'withhold'],
    ['Ctrl+Shift+B is withheld for the telemetry panel', key('b'), 'withhold'],
    ['Ctrl+Shift+K is withheld for the palette', key('k'), 'withhold'],
    ['Ctrl+C reaches the shell', key('c', { shiftKey: false, key: 'c' }), 'terminal'],
    ['Ctrl+K reaches the shell', key('k', { shiftKey: false, key: 'k' }), 'terminal'],
    ['Ctrl+Shift+A reaches the shell', key('a'), 'terminal'],
    ['Ctrl+Alt+Shift+C reaches the shell', key('c', { altKey: true }), 'terminal'],
    ['Meta+Ctrl+Shift+V reaches the shell', key('v', { metaKey: true }), 'terminal'],
    ['by position on another layout', key('c', { key: 'С' }), 'copy'],
    ['by the character when the event has no position', key('v', { code: '' }), 'paste'],
    ['a plain letter', key('c', { ctrlKey: false, shiftKey: false, key: 'c' }), 'terminal'],
  ])('%s', (_name, event, action) => {
    expect(terminalKeyAction(event)).toBe(action);
  });
});

describe('decideTabKey', () => {
  const ctx: TabKeyContext = {
    focusInDialog: false,
    focusInTextField: false,
    activeProfile: 'web',
    claudeShown: false,
    selectedTab: 3,
  };

  it.each<[string, KeyLike, Partial<TabKeyContext>, ReturnType<typeof decideTabKey>]>([
    ['T opens a tab', key('t'), {}, { action: 'new' }],
    ['W closes the selected tab', key('w'), {}, { action: 'close', key: 3 }],
    ['W without a selected tab still takes the key', key('w'), { selectedTab: null }, { action: 'close', key: null }],
    ['W while the Claude tab is active does nothing', key('w'), { claudeShown: true }, null],
    ['T while the Claude tab is active opens a tab', key('t'), { claudeShown: true }, { action: 'new' }],
    ['in a dialog', key('w'), { focusInDialog: true }, null],
    ['in the editor text field', key('w'), { focusInTextField: true }, null],
    ['without an active profile', key('t'), { activeProfile: null }, null],
    ['other letters', key('x'), {}, null],
    ['Ctrl+T without Shift', key('t', { shiftKey: false, key: 't' }), {}, null],
    ['with Alt', key('t', { altKey: true }), {}, null],
  ])('%s', (_name, event, changes, decision) => {
    expect(decideTabKey(event, { ...ctx, ...changes })).toEqual(decision);
  });
});
