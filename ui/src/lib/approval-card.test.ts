import { describe, expect, it, vi } from 'vitest';
import {
  ARM_CAREFUL_MS,
  ARM_MS,
  CardControl,
  armDelay,
  hiddenSides,
  initialCardState,
  lineCount,
  mentionsApt,
  overflows,
  queuedText,
  secondsLeft,
  type CardState,
  type Sight,
} from './approval-card';

const seen: Sight = { visible: true, focused: true, modalOpen: false };

describe('the arming delay', () => {
  it.each<[string, string[], boolean, number]>([
    ['one plain command', ['uptime'], false, ARM_MS],
    ['elevated', ['uptime'], true, ARM_CAREFUL_MS],
    ['several commands', ['uptime', 'df -h'], false, ARM_CAREFUL_MS],
    ['a line feed', ['uptime\nreboot'], false, ARM_CAREFUL_MS],
    ['"sudo" as a word', ['sudo reboot'], false, ARM_CAREFUL_MS],
    ['"sudo" after a separator', ['ls;sudo -i'], false, ARM_CAREFUL_MS],
    ['"sudo" inside a word does not count', ['pseudonym sudoku'], false, ARM_MS],
  ])('%s', (_name, commands, elevated, delay) => {
    expect(armDelay({ commands, elevated })).toBe(delay);
  });
});

describe('card texts', () => {
  it.each<[string[], boolean]>([
    [['apt install nginx'], true],
    [['sudo apt-get update'], true],
    [['apt-cache policy'], true],
    [['aptitude search x'], false],
    [['echo capt'], false],
  ])('%j mentions apt: %s', (commands, apt) => {
    expect(mentionsApt(commands)).toBe(apt);
  });

  it.each([
    [0, 60],
    [1, 60],
    [1000, 59],
    [50_001, 10],
    [60_000, 0],
    [90_000, 0],
  ])('%d ms after the request: %d s left', (elapsed, left) => {
    expect(secondsLeft(5000, 5000 + elapsed)).toBe(left);
  });

  it('lines and the queue', () => {
    expect(lineCount('a\nb\nc')).toBe(3);
    expect(lineCount('a')).toBe(1);
    expect(queuedText(1)).toBe('1 petición más en espera');
    expect(queuedText(3)).toBe('3 peticiones más en espera');
  });
});

describe('where the commands continue out of view', () => {
  const box = { scrollTop: 0, scrollLeft: 0, scrollHeight: 200, scrollWidth: 400, clientHeight: 200, clientWidth: 400 };
  it.each<[string, Partial<typeof box>, string[], boolean]>([
    ['all of it in view', {}, [], false],
    ['a pixel of rounding is no text', { scrollHeight: 202, scrollWidth: 401 }, [], false],
    ['taller, at the top', { scrollHeight: 900 }, ['below'], true],
    ['taller, scrolled halfway', { scrollHeight: 900, scrollTop: 300 }, ['above', 'below'], true],
    ['taller, scrolled to its end', { scrollHeight: 900, scrollTop: 700 }, ['above'], true],
    ['wider, at the left', { scrollWidth: 1000 }, ['right'], true],
    ['wider, scrolled to its end', { scrollWidth: 1000, scrollLeft: 600 }, ['left'], true],
  ])('%s', (_name, changes, sides, out) => {
    const metrics = { ...box, ...changes };
    const hidden = hiddenSides(metrics);
    expect(Object.keys(hidden).filter((k) => hidden[k as keyof typeof hidden])).toEqual(sides);
    expect(overflows(metrics)).toBe(out);
  });
});

function card(
  delay = ARM_MS,
  answer: (approved: boolean, reason: string | null) => Promise<unknown> = () => Promise.resolve(),
) {
  const state: CardState = initialCardState(0);
  const onanswer = vi.fn(answer);
  const control = new CardControl(state, delay, onanswer);
  return { state, control, onanswer };
}

describe('arming', () => {
  // prettier-ignore
  it.each<[string, number, [number, Partial<Sight>][], boolean]>([
    ['armed after 500 ms seen', ARM_MS, [[0, {}], [100, {}], [500, {}]], true],
    ['not yet at 499 ms', ARM_MS, [[0, {}], [499, {}]], false],
    ['the careful delay needs 1500 ms', ARM_CAREFUL_MS, [[0, {}], [1000, {}], [1499, {}]], false],
    ['… and arms at 1500 ms', ARM_CAREFUL_MS, [[0, {}], [1500, {}]], true],
    ['a focus loss restarts the delay', ARM_MS, [[0, {}], [400, { focused: false }], [450, {}], [900, {}]], false],
    ['… which runs whole from the return', ARM_MS, [[0, {}], [400, { focused: false }], [450, {}], [950, {}]], true],
    ['a hidden page does not count', ARM_MS, [[0, { visible: false }], [600, { visible: false }], [700, {}]], false],
    ['an open modal dialog counts as not focused', ARM_MS, [[0, {}], [300, { modalOpen: true }], [600, {}], [1000, {}]], false],
    ['once armed it stays armed', ARM_MS, [[0, {}], [500, {}], [600, { focused: false, visible: false }]], true],
  ])('%s', (_name, delay, checks, armed) => {
    const { state, control } = card(delay);
    for (const [now, sight] of checks) control.check(now, { ...seen, ...sight });
    expect(state.armed).toBe(armed);
    expect(control.locked).toBe(!armed);
  });

  // prettier-ignore
  it.each<[string, number | null, [number, boolean][]]>([
    ['a text out of view, known on show, needs 1500 ms', 0, [[500, false], [1499, false], [1500, true]]],
    ['known while arming, the delay still runs from the start', 300, [[500, false], [1500, true]]],
    ['known once armed, the card stays armed', 600, [[500, true], [700, true]]],
  ])('%s', (_name, knownAt, checks) => {
    const { state, control } = card(ARM_MS);
    if (knownAt === 0) control.lengthen();
    control.check(0, seen);
    for (const [now, armedThen] of checks) {
      if (knownAt !== null && knownAt > 0 && now >= knownAt) control.lengthen();
      control.check(now, seen);
      expect(state.armed, `at ${now} ms`).toBe(armedThen);
    }
  });

  it('keeps the clock for the countdown on every check', () => {
    const { state, control } = card();
    control.check(1234, { ...seen, focused: false });
    expect(state.now).toBe(1234);
  });
});

function armed(delay = ARM_MS, answer?: (approved: boolean, reason: string | null) => Promise<unknown>) {
  const c = card(delay, answer);
  c.control.check(0, seen);
  c.control.check(delay, seen);
  expect(c.state.armed).toBe(true);
  return c;
}

describe('the approve button', () => {
  it('a click before arming does nothing', () => {
    const { control, onanswer } = card();
    control.check(0, seen);
    control.pointerDown();
    control.approveClick(1);
    expect(onanswer).not.toHaveBeenCalled();
  });

  it('a pointer press begun before arming and released after does not approve', () => {
    const { control, onanswer } = card();
    control.check(0, seen);
    control.pointerDown();
    control.check(ARM_MS, seen);
    control.approveClick(1);
    expect(onanswer).not.toHaveBeenCalled();
    // A fresh press once armed does.
    control.pointerDown();
    control.approveClick(1);
    expect(onanswer).toHaveBeenCalledWith(true, null);
  });

  it('a pointer click without its press (synthetic) is ignored; each press counts once', () => {
    const { control, onanswer } = armed();
    control.approveClick(1);
    expect(onanswer).not.toHaveBeenCalled();
    control.pointerDown();
    control.approveClick(1);
    control.approveClick(1);
    expect(onanswer).toHaveBeenCalledOnce();
  });

  it('Space (a click without a pointer) approves once armed, not before', async () => {
    const early = card();
    early.control.approveClick(0);
    expect(early.onanswer).not.toHaveBeenCalled();
    const { control, onanswer } = armed();
    control.approveClick(0);
    expect(onanswer).toHaveBeenCalledWith(true, null);
  });

  it('Enter is swallowed, other keys are not', () => {
    const { control } = armed();
    expect(control.swallowsKey('Enter')).toBe(true);
    expect(control.swallowsKey(' ')).toBe(false);
  });
});

describe('answering', () => {
  it.each<[string, string, string | null]>([
    ['a blank reason is sent as null', '', null],
    ['an all-space reason is sent as null', '  \t ', null],
    ['a reason is trimmed', '  not now  ', 'not now'],
  ])('%s', async (_name, reason, sent) => {
    const { state, control, onanswer } = card();
    state.reason = reason;
    await control.reject();
    expect(onanswer).toHaveBeenCalledWith(false, sent);
  });

  it('a reason is never sent with an approval', async () => {
    const { state, control, onanswer } = armed();
    state.reason = 'typed anyway';
    control.pointerDown();
    control.approveClick(1);
    expect(onanswer).toHaveBeenCalledWith(true, null);
  });

  it('a second answer does nothing until the first fails; a failure re-enables the card', async () => {
    let fail!: (e: unknown) => void;
    const { state, control, onanswer } = armed(ARM_MS, () => new Promise((_, reject) => (fail = reject)));
    const first = control.reject();
    expect(state.answered).toBe(true);
    await control.reject();
    control.pointerDown();
    control.approveClick(1);
    expect(onanswer).toHaveBeenCalledOnce();
    fail({ kind: 'Io', message: 'x' });
    await first;
    expect(state.answered).toBe(false);
    void control.reject();
    expect(onanswer).toHaveBeenCalledTimes(2);
  });

  it('a successful answer leaves the card answered', async () => {
    const { state, control } = armed();
    await control.reject();
    expect(state.answered).toBe(true);
  });
});
