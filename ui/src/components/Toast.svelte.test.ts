// @vitest-environment happy-dom
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Notice } from '../lib/notice.svelte';
import Toast from './Toast.svelte';

describe('Toast', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    document.body.innerHTML = '';
  });

  function show(message: string | null) {
    const onclose = vi.fn();
    const notice = message === null ? null : { id: 1, message };
    const props = $state<{ notice: Notice | null; onclose: (id: number) => void }>({ notice, onclose });
    const toast = mount(Toast, { target: document.body, props });
    flushSync();
    return { props, onclose, toast, text: () => document.querySelector('[role="status"]')?.textContent?.trim() };
  }

  it('announces through a live region that is in the page before any notice comes', () => {
    const t = show(null);
    const region = document.querySelector('[role="status"]');
    expect(region?.getAttribute('aria-live')).toBe('polite');
    expect(region?.textContent?.trim()).toBe('');
    t.props.notice = { id: 2, message: 'No se pudo conectar: x' };
    flushSync();
    expect(document.querySelector('[role="status"]')).toBe(region);
    expect(t.text()).toBe('No se pudo conectar: x');
    t.props.notice = null;
    flushSync();
    expect(document.querySelector('[role="status"]')).toBe(region);
    expect(region?.textContent?.trim()).toBe('');
    void unmount(t.toast);
  });

  it('closes 6 s after it was shown', () => {
    const t = show('No se pudo conectar: x');
    expect(t.text()).toBe('No se pudo conectar: x');
    vi.advanceTimersByTime(5999);
    expect(t.onclose).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(t.onclose).toHaveBeenCalledWith(1);
    void unmount(t.toast);
  });

  it('a new notice replaces the shown one and gets a full 6 s', () => {
    const t = show('primero');
    vi.advanceTimersByTime(4000);
    t.props.notice = { id: 2, message: 'segundo' };
    flushSync();
    expect(t.text()).toBe('segundo');
    vi.advanceTimersByTime(5999);
    expect(t.onclose).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(t.onclose).toHaveBeenCalledTimes(1);
    void unmount(t.toast);
  });

  it('the same text again is a new notice with its own time', () => {
    const t = show('igual');
    vi.advanceTimersByTime(4000);
    t.props.notice = { id: 2, message: 'igual' };
    flushSync();
    vi.advanceTimersByTime(4000);
    expect(t.onclose).not.toHaveBeenCalled();
    void unmount(t.toast);
  });

  it('closes at once from its button, which stops the timer', () => {
    const t = show('aviso');
    document.querySelector<HTMLButtonElement>('button[aria-label="Cerrar aviso"]')!.click();
    expect(t.onclose).toHaveBeenCalledTimes(1);
    void unmount(t.toast);
    vi.advanceTimersByTime(6000);
    expect(t.onclose).toHaveBeenCalledTimes(1);
  });
});
