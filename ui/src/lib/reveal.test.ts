import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { revealWhenReady, type RevealDeps } from './reveal';

const FRAME_MS = 16;

// A page whose clock is the fake timers' clock (0 = the page's time origin).
function page(hidden: boolean) {
  const appReady = vi.fn(async () => null);
  const deps: RevealDeps = {
    now: () => Date.now(),
    setTimeout: (callback, ms) => setTimeout(callback, ms),
    // A window that has never been shown runs no animation frames.
    requestAnimationFrame: (callback) => (hidden ? 0 : setTimeout(callback, FRAME_MS)),
    isHidden: () => hidden,
    appReady,
  };
  return { deps, appReady };
}

describe('revealWhenReady', () => {
  beforeEach(() => vi.useFakeTimers({ now: 0 }));
  afterEach(() => vi.useRealTimers());

  it('waits for the rest of 1400 ms after the page began, then a frame', async () => {
    const { deps, appReady } = page(false);
    await vi.advanceTimersByTimeAsync(300); // the first load ends at 300 ms
    void revealWhenReady(deps);
    await vi.advanceTimersByTimeAsync(1100 + FRAME_MS - 1);
    expect(appReady).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(appReady).toHaveBeenCalledTimes(1);
  });

  it('after 1400 ms waits only for the next frame', async () => {
    const { deps, appReady } = page(false);
    await vi.advanceTimersByTimeAsync(2000);
    void revealWhenReady(deps);
    await vi.advanceTimersByTimeAsync(FRAME_MS - 1);
    expect(appReady).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(appReady).toHaveBeenCalledTimes(1);
  });

  it('does not wait forever for a frame in a hidden window', async () => {
    const { deps, appReady } = page(true);
    await vi.advanceTimersByTimeAsync(300);
    const done = revealWhenReady(deps);
    await vi.advanceTimersByTimeAsync(1100);
    expect(appReady).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(50);
    expect(appReady).toHaveBeenCalledTimes(1);
    await expect(done).resolves.toBeUndefined();
  });

  it('ignores a failing app_ready', async () => {
    const { deps } = page(true);
    deps.appReady = () => Promise.reject('command app_ready not found');
    await vi.advanceTimersByTimeAsync(2000);
    const done = revealWhenReady(deps);
    await vi.advanceTimersByTimeAsync(50);
    await expect(done).resolves.toBeUndefined();
  });
});
