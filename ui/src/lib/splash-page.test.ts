// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import splashHtml from '../../splash.html?raw';
import { installFakeBridge, type Answer, type FakeBridge } from '../test/fake-bridge';
import { startSplash } from './splash-page';

const $ = (selector: string) => document.querySelector(selector) as HTMLElement;
const rows = () =>
  Array.from(document.querySelectorAll<HTMLElement>('.log li')).map((li) => [
    li.dataset.key,
    li.dataset.state,
    li.querySelector('.mark')?.textContent,
    li.querySelector('.text')?.textContent,
  ]);

describe('splash page', () => {
  let bridge: FakeBridge | undefined;

  beforeEach(() => {
    vi.useFakeTimers();
    document.body.innerHTML = new DOMParser().parseFromString(splashHtml, 'text/html').body.innerHTML;
  });
  afterEach(() => {
    bridge?.remove();
    bridge = undefined;
    vi.useRealTimers();
  });

  const inProgram = (answer: Answer) => (bridge = installFakeBridge(answer));

  it('types the word letter by letter and shows the version', async () => {
    inProgram(async () => null);
    startSplash(document, '');
    expect($('.version').textContent).toBe('v0.3.3');
    await vi.advanceTimersByTimeAsync(179);
    expect($('.cmd').textContent).toBe('');
    await vi.advanceTimersByTimeAsync(1);
    expect($('.cmd').textContent).toBe('b');
    await vi.advanceTimersByTimeAsync(55 * 4);
    expect($('.cmd').textContent).toBe('brive');
    await vi.advanceTimersByTimeAsync(55);
    expect($('.cmd').textContent).toBe('brivex');
  });

  it('previews "#download" outside the program', () => {
    startSplash(document, '#download');
    expect(rows()).toEqual([
      ['update', 'done', '✓', 'v0.4.0 disponible'],
      ['download', 'pending', '·', 'descargando v0.4.0 — 42 %'],
    ]);
    const bar = $('.bar');
    expect(bar.classList.contains('determinate')).toBe(true);
    expect(bar.style.getPropertyValue('--progress')).toBe('42%');
    expect(bar.getAttribute('aria-valuenow')).toBe('42');
  });

  it('inside the program subscribes, then asks update_status once; null draws nothing', async () => {
    const fake = inProgram(async () => null);
    startSplash(document, '#download');
    await vi.advanceTimersByTimeAsync(0);
    expect(fake.order).toEqual(['listen:brivex://update', 'invoke:update_status']);
    expect(fake.calls).toEqual([{ command: 'update_status', args: undefined }]);
    expect(rows()).toEqual([]);
  });

  it('draws the last status and then each event as it arrives', async () => {
    const fake = inProgram(async () => ({ phase: 'checking' }));
    startSplash(document, '');
    await vi.advanceTimersByTimeAsync(0);
    expect(rows()).toEqual([['update', 'pending', '·', 'buscando actualizaciones']]);

    fake.emit('brivex://update', { phase: 'downloading', version: '0.4.0', percent: 10 });
    expect($('.bar').getAttribute('aria-valuenow')).toBe('10');
    fake.emit('brivex://update', { phase: 'installing', version: '0.4.0' });
    fake.emit('brivex://update', { phase: 'offline' });
    expect(rows()).toEqual([
      ['update', 'warn', '–', 'actualizaciones: sin conexión'],
      ['download', 'done', '✓', 'v0.4.0 descargada'],
      ['install', 'pending', '·', 'instalando v0.4.0'],
    ]);
    const bar = $('.bar');
    expect(bar.classList.contains('determinate')).toBe(false);
    expect(bar.hasAttribute('aria-valuenow')).toBe(false);
  });

  it('ignores failures of the subscription and of update_status', async () => {
    const fake = inProgram(() => Promise.reject('command update_status not found'));
    window.__BRIVEX__!.event.listen = () => Promise.reject('not allowed');
    startSplash(document, '');
    await vi.advanceTimersByTimeAsync(500);
    expect(fake.calls).toHaveLength(1);
    expect(rows()).toEqual([]);
    expect($('.cmd').textContent).toBe('brivex');
    expect($('.version').textContent).toBe('v0.3.3');
  });
});
