// The approval card's rules: how long a request must have been seen before it can be
// approved, which pointer and key activations count, and how an answer is sent.
import type { ApprovalRequest } from './activity';

export const ARM_MS = 500;
export const ARM_CAREFUL_MS = 1500;
export const CHECK_EVERY_MS = 100;
export const REQUEST_LIFETIME_MS = 60_000;
export const REASON_MAX = 500;

const SUDO = /\bsudo\b/;
const APT = /\bapt(?:-get)?\b/;

/** A batch that is easy to misread (several commands, several lines, sudo, root) waits longer. */
export function armDelay(card: Pick<ApprovalRequest, 'elevated' | 'commands'>): number {
  const only = card.commands[0] ?? '';
  const careful = card.elevated || card.commands.length > 1 || only.includes('\n') || SUDO.test(only);
  return careful ? ARM_CAREFUL_MS : ARM_MS;
}

export function mentionsApt(commands: readonly string[]): boolean {
  return commands.some((c) => APT.test(c));
}

export function lineCount(command: string): number {
  return command.split('\n').length;
}

export function secondsLeft(receivedAt: number, now: number): number {
  return Math.max(0, Math.ceil((receivedAt + REQUEST_LIFETIME_MS - now) / 1000));
}

export function queuedText(queued: number): string {
  return queued === 1 ? '1 petición más en espera' : `${queued} peticiones más en espera`;
}

/** Whether the user can see the card: the page visible, its window focused, no modal
 * dialog over it. */
export interface Sight {
  visible: boolean;
  focused: boolean;
  modalOpen: boolean;
}

export interface CardState {
  now: number;
  armingStart: number | null;
  armed: boolean;
  answered: boolean;
  reason: string;
  pressedWhileArmed: boolean;
}

export function initialCardState(now: number): CardState {
  return { now, armingStart: null, armed: false, answered: false, reason: '', pressedWhileArmed: false };
}

export type Answer = (approved: boolean, reason: string | null) => Promise<unknown>;

/** One card's arming and answering, over a state object the view makes reactive. */
export class CardControl {
  constructor(
    private readonly state: CardState,
    private readonly delay: number,
    private readonly onanswer: Answer,
  ) {}

  /** Runs on show, every 100 ms, and at every focus or visibility change. */
  check(now: number, sight: Sight): void {
    const s = this.state;
    s.now = now;
    if (s.armed) return;
    if (sight.visible && sight.focused && !sight.modalOpen) {
      if (s.armingStart === null) s.armingStart = now;
      else if (now - s.armingStart >= this.delay) s.armed = true;
    } else {
      s.armingStart = null;
    }
  }

  get locked(): boolean {
    return !this.state.armed;
  }

  pointerDown(): void {
    this.state.pressedWhileArmed = this.state.armed;
  }

  /** A click on "Aprobar"; `detail` is the click count (0 for a key's activation). */
  approveClick(detail: number): void {
    if (detail > 0 && !this.state.pressedWhileArmed) return;
    this.state.pressedWhileArmed = false;
    void this.answer(true);
  }

  /** Enter never approves: the caller prevents its default when this says so. */
  swallowsKey(key: string): boolean {
    return key === 'Enter';
  }

  reject(): Promise<void> {
    return this.answer(false);
  }

  async answer(approved: boolean): Promise<void> {
    const s = this.state;
    if (s.answered || (approved && !s.armed)) return;
    s.answered = true;
    const trimmed = s.reason.trim();
    const reason = approved || trimmed === '' ? null : trimmed;
    try {
      await this.onanswer(approved, reason);
    } catch {
      s.answered = false;
    }
  }
}
