// Characters that a reader cannot see, turned into marks a reader cannot miss.

export interface MarkedRun {
  text: string;
  hidden: boolean;
}

// Controls, format characters (bidirectional marks and overrides, zero-width characters,
// the soft hyphen, the byte-order mark…) and the line and paragraph separators. Tab and
// line feed read as what they are.
const INVISIBLE = /^[\p{Cc}\p{Cf}\p{Zl}\p{Zp}]$/u;

export function isInvisible(char: string): boolean {
  return char !== '\t' && char !== '\n' && INVISIBLE.test(char);
}

export function markOf(char: string): string {
  const code = char.codePointAt(0)!.toString(16).toUpperCase().padStart(4, '0');
  return `⟨U+${code}⟩`;
}

/** The text as runs, each either plain or a run of marks for invisible characters. */
export function markInvisible(text: string): MarkedRun[] {
  const runs: MarkedRun[] = [];
  for (const char of text) {
    const hidden = isInvisible(char);
    const piece = hidden ? markOf(char) : char;
    const last = runs[runs.length - 1];
    if (last !== undefined && last.hidden === hidden) last.text += piece;
    else runs.push({ text: piece, hidden });
  }
  return runs;
}
