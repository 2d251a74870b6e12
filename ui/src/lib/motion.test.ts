import { describe, expect, it } from 'vitest';
import { cssTimeMs } from './motion';

describe('cssTimeMs', () => {
  it.each([
    [' 0.15s', 150],
    ['150ms', 150],
    ['0s', 0],
    ['', 0],
    ['fast', 0],
    ['-1s', 0],
  ])('%j → %d ms', (text, ms) => {
    expect(cssTimeMs(text)).toBe(ms);
  });
});
