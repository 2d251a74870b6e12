import { describe, expect, it } from 'vitest';
import { markInvisible } from './invisible';

const cp = (code: number) => String.fromCodePoint(code);
const mark = (code: number) => `⟨U+${code.toString(16).toUpperCase().padStart(4, '0')}⟩`;

describe('markInvisible', () => {
  // The ends of every range a command may hide behind.
  it.each([
    0x0000, 0x0008, 0x000b, 0x000d, 0x001f, 0x007f, 0x0085, 0x009f, 0x200b, 0x200d, 0x202a, 0x202e, 0x2066, 0x2069,
    0xfeff,
    // Beyond the first list: bidirectional marks, separators, soft hyphen, the other format characters.
    0x200e, 0x200f, 0x061c, 0x2028, 0x2029, 0x00ad, 0x2060, 0x2064, 0x180e, 0xfff9, 0x110bd, 0xe0001, 0xe007f,
  ])('U+%s is marked', (code) => {
    expect(markInvisible(`a${cp(code)}b`)).toEqual([
      { text: 'a', hidden: false },
      { text: mark(code), hidden: true },
      { text: 'b', hidden: false },
    ]);
  });

  it.each([
    ['tab and line feed stay as they are', 'a\tb\nc'],
    ['visible letters, spaces and symbols', 'rm -rf / ñ € 😀 \u00a0'],
    ['a plain emoji', '👍'],
  ])('%s', (_name, text) => {
    expect(markInvisible(text)).toEqual([{ text, hidden: false }]);
  });

  it('a carriage return shows as ⟨U+000D⟩; marks in a row form one run', () => {
    expect(markInvisible('ls\r\u200b\u202erm')).toEqual([
      { text: 'ls', hidden: false },
      { text: '⟨U+000D⟩⟨U+200B⟩⟨U+202E⟩', hidden: true },
      { text: 'rm', hidden: false },
    ]);
  });

  it('codes above U+FFFF keep all their digits', () => {
    expect(markInvisible(cp(0xe0041))).toEqual([{ text: '⟨U+E0041⟩', hidden: true }]);
  });

  it('an empty text has no runs', () => {
    expect(markInvisible('')).toEqual([]);
  });
});
