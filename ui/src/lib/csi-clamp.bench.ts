// @vitest-environment happy-dom
// What the clamp costs on the terminal's road, against the widget's own parse of the same
// 32 MiB, both here in one run: `npm run bench:clamp`.
import { Terminal } from '@xterm/xterm';
import { bench, describe } from 'vitest';
import { CsiClamp } from './csi-clamp';

const MIB = 1024 * 1024;
const SIZE = { cols: 160, rows: 48 };
const enc = new TextEncoder();

/** 32 MiB of `line(n)`, line after line. */
function output(line: (n: number) => string): Uint8Array {
  const out = new Uint8Array(32 * MIB);
  let at = 0;
  for (let n = 0; at < out.length; n++) {
    const bytes = enc.encode(line(n));
    const room = Math.min(bytes.length, out.length - at);
    out.set(bytes.subarray(0, room), at);
    at += room;
  }
  return out;
}

const INPUTS = {
  // `cat` of a log.
  'plain text': output(
    (n) => `2025-01-01 12:00:${String(n % 60).padStart(2, '0')} linea ${n} abcdefghij 0123456789\r\n`,
  ),
  // `ls --color`, a compiler's or a test runner's output: a colour change every few words.
  'coloured text': output(
    (n) => `\x1b[01;34mdir${n}\x1b[0m  \x1b[01;32mexec\x1b[0m  \x1b[31merror:\x1b[m texto ${n}\r\n`,
  ),
  // A full-screen program redrawing: a move and a colour before every short run.
  'cursor moves': output((n) => `\x1b[${(n % 48) + 1};${(n % 150) + 1}H\x1b[38;5;${n % 256}m${n % 1000}\x1b[K`),
  // Text in Spanish, Chinese and emoji, with the marks U+009B's first byte 0xC2 starts.
  'UTF-8 text': output((n) => `¡Año ${n}! ¿Qué tal? «señal» 中文字符 😀 ${n}°\r\n`),
  // Nothing but sequences to clamp.
  hostile: output((n) => (n % 2 ? `x\x1b[999999999b` : `\x1b[99999S\x1b[99999L\x1b[2147483647I`)),
};

function parse(data: Uint8Array): Promise<void> {
  const term = new Terminal({ ...SIZE, scrollback: 5000, logLevel: 'off' });
  return new Promise((resolve) =>
    term.write(data, () => {
      term.dispose();
      resolve();
    }),
  );
}

const OPTIONS = { iterations: 5, warmupIterations: 1, time: 0, warmupTime: 0 };
// A parse takes seconds: two are enough.
const PARSE_OPTIONS = { iterations: 2, warmupIterations: 0, time: 0, warmupTime: 0 };

for (const [name, data] of Object.entries(INPUTS)) {
  describe(`32 MiB of ${name}`, () => {
    bench(
      'the clamp',
      () => {
        new CsiClamp().filter(data, SIZE);
      },
      OPTIONS,
    );
    // The widget's parse of the clamp's output (for the hostile input, the only one it can take).
    const clamped = new CsiClamp().filter(data, SIZE);
    bench("the widget's parse", () => parse(clamped), PARSE_OPTIONS);
  });
}
