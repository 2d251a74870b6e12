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

/** A batch that is easy to misread (several commands, several lines, sudo, root) waits longer;
 * so does one whose text does not fit its box (`CardControl.lengthen`). */
export function armDelay(card: Pick<ApprovalRequest, 'elevated' | 'commands'>): number {
  const only = card.commands[0] ?? '';
  const careful = card.elevated || card.commands.length > 1 || only.includes('\n') || SUDO.test(only);
  return careful ? ARM_CAREFUL_MS : ARM_MS;
}

/** A scrolling box's extent and place, as the element reports them (pixels). */
export interface BoxMetrics {
  scrollTop: number;
  scrollLeft: number;
  scrollHeight: number;
  scrollWidth: number;
  clientHeight: number;
  clientWidth: number;
}

/** The sides of a box past which some of its text lies out of view. */
export interface HiddenSides {
  above: boolean;
  below: boolean;
  left: boolean;
  right: boolean;
}

// Less than this past the box is rounding of the layout, never a line of text.
const SLACK_PX = 2;

export function hiddenSides(box: BoxMetrics): HiddenSides {
  return {
    above: box.scrollTop > SLACK_PX,
    below: box.scrollHeight - box.scrollTop - box.clientHeight > SLACK_PX,
    left: box.scrollLeft > SLACK_PX,
    right: box.scrollWidth - box.scrollLeft - box.clientWidth > SLACK_PX,
  };
}

/** Its text is taller or wider than the box: part of it is out of view, wherever it is scrolled. */
export function overflows(box: BoxMetrics): boolean {
  return box.scrollHeight - box.clientHeight > SLACK_PX || box.scrollWidth - box.clientWidth > SLACK_PX;
}

/** What the card shows at each side past which the commands' text goes on. */
export const CONTINUES = {
  above: 'Sigue arriba ↑',
  below: 'Sigue abajo ↓',
  left: 'Sigue a la izquierda ←',
  right: 'Sigue a la derecha →',
} as const satisfies Record<keyof HiddenSides, string>;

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
    private delay: number,
    private readonly onanswer: Answer,
  ) {}

  /** The commands' text does not fit its box: the card waits as long as for several lines.
   * A card already armed stays armed. */
  lengthen(): void {
    this.delay = Math.max(this.delay, ARM_CAREFUL_MS);
  }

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
