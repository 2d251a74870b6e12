// @vitest-environment happy-dom
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { PaletteCommand } from '../lib/palette';
import CommandPalette from './CommandPalette.svelte';

const entry = (id: string, title: string): PaletteCommand => ({ id, title, run: vi.fn() });
const list = () => [
  entry('connect:web', 'Conectar: web'),
  entry('connect:db', 'Conectar: db'),
  entry('new-profile', 'Nuevo servidor'),
  entry('telemetry', 'Mostrar/ocultar telemetría'),
];

// Opens the palette the way App does: it lives until its close action.
function openPalette(commands: PaletteCommand[]) {
  const opener = document.body.appendChild(document.createElement('button'));
  opener.focus();
  const target = document.body.appendChild(document.createElement('div'));
  let open = true;
  const props = $state({
    commands,
    onclose: vi.fn(() => {
      open = false;
      void unmount(palette);
    }),
  });
  const palette = mount(CommandPalette, { target, props });
  flushSync();
  const field = target.querySelector('input')!;

  return {
    props,
    opener,
    field,
    isOpen: () => open,
    selected: () => target.querySelector('[aria-selected="true"]')?.textContent?.trim(),
    titles: () => Array.from(target.querySelectorAll('[role="option"] .title')).map((e) => e.textContent),
    press(key: string, init: KeyboardEventInit = {}) {
      const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init });
      field.dispatchEvent(event);
      flushSync();
      return event;
    },
    type(text: string) {
      field.value = text;
      field.dispatchEvent(new Event('input', { bubbles: true }));
      flushSync();
    },
    target,
  };
}

describe('CommandPalette', () => {
  afterEach(() => {
    document.body.innerHTML = '';
  });

  it('opens with an empty focused field, the first entry selected and its accessibility wiring', () => {
    const p = openPalette(list());
    expect(document.activeElement).toBe(p.field);
    expect(p.field.value).toBe('');
    expect(p.selected()).toBe('Conectar: web');
    expect(p.field.getAttribute('role')).toBe('combobox');
    expect(p.field.getAttribute('aria-activedescendant')).toBe('palette-opt-0');
    expect(p.target.querySelector('[role="dialog"]')?.getAttribute('aria-label')).toBe('Paleta de comandos');
    expect(p.target.querySelector('[role="listbox"]')?.getAttribute('aria-label')).toBe('Comandos');
  });

  it('Down and Up move the selection and wrap around', () => {
    const p = openPalette(list());
    expect(p.press('ArrowUp').defaultPrevented).toBe(true);
    expect(p.selected()).toBe('Mostrar/ocultar telemetría');
    expect(p.field.getAttribute('aria-activedescendant')).toBe('palette-opt-3');
    p.press('ArrowDown');
    expect(p.selected()).toBe('Conectar: web');
    p.press('ArrowDown');
    p.press('ArrowDown');
    expect(p.selected()).toBe('Nuevo servidor');
  });

  it('Enter runs the selected entry after closing, and ignores a repeated key', () => {
    const commands = list();
    const p = openPalette(commands);
    p.press('ArrowDown');
    expect(p.press('Enter', { repeat: true }).defaultPrevented).toBe(true);
    expect(commands[1].run).not.toHaveBeenCalled();
    expect(p.isOpen()).toBe(true);

    vi.mocked(commands[1].run).mockImplementation(() => expect(p.isOpen()).toBe(false));
    p.press('Enter');
    expect(commands[1].run).toHaveBeenCalledTimes(1);
    expect(p.props.onclose).toHaveBeenCalledTimes(1);
  });

  it('Escape closes and gives the focus back; Tab keeps it in the field', () => {
    const p = openPalette(list());
    expect(p.press('Tab').defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(p.field);
    expect(p.press('Escape').defaultPrevented).toBe(true);
    expect(p.isOpen()).toBe(false);
    expect(document.activeElement).toBe(p.opener);
  });

  it('returns the focus after running an entry only when nothing else took it', async () => {
    const p = openPalette(list());
    p.press('Enter');
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(document.activeElement).toBe(p.opener);

    const q = openPalette(list());
    const other = document.body.appendChild(document.createElement('input'));
    vi.mocked(q.props.commands[0].run).mockImplementation(() => other.focus());
    q.press('Enter');
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(document.activeElement).toBe(other);
  });

  it('typing filters, highlights and selects the first result', () => {
    const p = openPalette(list());
    p.press('ArrowDown');
    p.press('ArrowDown');
    p.type('tele');
    expect(p.titles()).toEqual(['Mostrar/ocultar telemetría']);
    expect(p.selected()).toBe('Mostrar/ocultar telemetría');
    expect(p.target.querySelector('.match')?.textContent).toBe('tele');

    p.type('con');
    expect(p.titles()).toEqual(['Conectar: web', 'Conectar: db']);
    p.press('ArrowDown');
    p.type('cone');
    expect(p.selected()).toBe('Conectar: web');
  });

  it('shows "Sin resultados" and ignores the keys on an empty list', () => {
    const p = openPalette(list());
    p.type('zzz');
    expect(p.titles()).toEqual([]);
    expect(p.target.textContent).toContain('Sin resultados');
    p.press('ArrowDown');
    p.press('Enter');
    expect(p.isOpen()).toBe(true);
    expect(p.field.hasAttribute('aria-activedescendant')).toBe(false);
  });

  it('moves the selection to the last result when the list shrinks below it', () => {
    const p = openPalette(list());
    p.press('ArrowUp');
    expect(p.selected()).toBe('Mostrar/ocultar telemetría');
    p.props.commands = list().slice(0, 2);
    flushSync();
    expect(p.selected()).toBe('Conectar: db');
    p.press('Enter');
    expect(p.props.commands[1].run).toHaveBeenCalledTimes(1);
  });

  it('selects on pointer move, runs on click without taking the focus, closes on the backdrop', () => {
    const commands = list();
    const p = openPalette(commands);
    const options = p.target.querySelectorAll('[role="option"]');
    options[2].dispatchEvent(new MouseEvent('mousemove', { bubbles: true }));
    flushSync();
    expect(p.selected()).toBe('Nuevo servidor');
    const press = new MouseEvent('mousedown', { bubbles: true, cancelable: true });
    options[2].dispatchEvent(press);
    expect(press.defaultPrevented).toBe(true);
    (options[2] as HTMLElement).click();
    expect(commands[2].run).toHaveBeenCalledTimes(1);

    const q = openPalette(list());
    q.target.querySelector<HTMLButtonElement>('button[aria-label="Cerrar la paleta"]')!.click();
    expect(q.isOpen()).toBe(false);
  });
});
