// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest';
import { SurfaceStack, escapeOrder, type Surface } from './surfaces';

describe('the open surfaces and Escape', () => {
  document.body.innerHTML = `
    <section id="editor"><input id="in-editor"></section>
    <div id="tab"><div id="card"><input id="in-card"></div></div>
    <div id="dialog"><button id="in-dialog"></button></div>
    <div id="palette"><input id="in-palette"></div>
    <button id="elsewhere"></button>`;
  const at = (id: string) => document.getElementById(id)!;
  const surface = (id: string, modal = false, takes = true): Surface => ({
    element: at(id),
    modal,
    escape: vi.fn(() => takes),
  });
  const names = (order: Surface[]) => order.map((s) => s.element.id);

  it.each<[string, string[], string, string[]]>([
    [
      'from inside one: that one first, then the others newest first',
      ['editor', 'tab', 'card'],
      'in-editor',
      ['editor', 'card', 'tab'],
    ],
    ['nested: the innermost first', ['card', 'editor', 'tab'], 'in-card', ['card', 'tab', 'editor']],
    ['from outside them all: newest first', ['editor', 'tab'], 'elsewhere', ['tab', 'editor']],
    [
      'a modal open: the newest modal alone',
      ['editor', 'dialog:modal', 'palette:modal', 'tab'],
      'in-card',
      ['palette'],
    ],
  ])('%s', (_, open, target, want) => {
    const surfaces = open.map((name) => {
      const [id, modal] = name.split(':');
      return surface(id, modal === 'modal');
    });
    expect(names(escapeOrder(surfaces, at(target)))).toEqual(want);
  });

  it('one Escape, one taker: one left goes on, one taken or already handled goes no further', () => {
    const stack = new SurfaceStack();
    const editor = surface('editor');
    const card = surface('card', false, false);
    stack.push(editor);
    const closeCard = stack.push(card);
    const calls = () => [card, editor].map((s) => vi.mocked(s.escape).mock.calls.length);
    const escape = (from: string, handled = false) => {
      const e = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
      at(from).addEventListener('keydown', (k) => (handled ? k.preventDefault() : stack.keydown(k)), { once: true });
      at(from).dispatchEvent(e);
      if (handled) stack.keydown(e);
      return e.defaultPrevented;
    };

    expect(escape('in-card')).toBe(true);
    expect(calls()).toEqual([1, 1]);
    expect(escape('in-editor')).toBe(true);
    expect(calls()).toEqual([1, 2]);
    escape('in-editor', true);
    expect(calls()).toEqual([1, 2]);
    closeCard();
    escape('in-card');
    expect(calls()).toEqual([1, 3]);
  });
});
