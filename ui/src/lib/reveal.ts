// Asks the program to show the main window once the first state has been drawn,
// no earlier than REVEAL_AFTER_MS after the page began to load.
import { appReady } from './commands';

export const REVEAL_AFTER_MS = 1400;

/** A window that has never been shown (the main window until the reveal) runs no
 * animation frames; there a short timer stands in for the frame. */
export const HIDDEN_FRAME_MS = 50;

export interface RevealDeps {
  /** Milliseconds since the page's time origin. */
  now(): number;
  setTimeout(callback: () => void, ms: number): unknown;
  requestAnimationFrame(callback: () => void): unknown;
  isHidden(): boolean;
  appReady(): Promise<unknown>;
}

export function pageRevealDeps(): RevealDeps {
  return {
    now: () => performance.now(),
    setTimeout: (callback, ms) => window.setTimeout(callback, ms),
    requestAnimationFrame: (callback) => window.requestAnimationFrame(() => callback()),
    isHidden: () => document.hidden,
    appReady,
  };
}

function nextFrame(deps: RevealDeps): Promise<void> {
  return new Promise((resolve) => {
    deps.requestAnimationFrame(resolve);
    if (deps.isHidden()) deps.setTimeout(resolve, HIDDEN_FRAME_MS);
  });
}

export async function revealWhenReady(deps: RevealDeps = pageRevealDeps()): Promise<void> {
  const remaining = REVEAL_AFTER_MS - deps.now();
  if (remaining > 0) await new Promise<void>((resolve) => deps.setTimeout(resolve, remaining));
  await nextFrame(deps);
  try {
    await deps.appReady();
  } catch {
    // The program reveals the window by other means too; nothing to show here.
  }
}
