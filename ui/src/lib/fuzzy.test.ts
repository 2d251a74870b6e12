import { describe, expect, it } from 'vitest';
import { fuzzyScore, highlightRuns } from './fuzzy';

describe('fuzzyScore', () => {
  it.each([
    // start 0: 1 + 6 for the c (word start), then 1 for the t
    ['ct', 'Conectar: web', 8, [0, 5]],
    // only the start at the second c: -0.04 + 1, then 1 + 4 for the adjacent t
    ['ct', 'zonectar: web', 5.96, [4, 5]],
    // a later start with a higher score wins: -0.05 + 1 + 6, then 1 + 4
    ['ct', 'acbt ct', 11.95, [5, 6]],
    // start 10 after a space: -0.1 + 1 + 6; then each adjacent letter 1 + 4
    ['w', 'Conectar: web', 6.9, [10]],
    ['web', 'Conectar: web', 16.9, [10, 11, 12]],
  ])('%j in %j scores %s', (query, title, score, indices) => {
    const match = fuzzyScore(query, title);
    expect(match?.score).toBeCloseTo(score, 10);
    expect(match?.indices).toEqual(indices);
  });

  it('ignores accents, case and spaces in the query', () => {
    const title = 'Mostrar/ocultar telemetría';
    const match = fuzzyScore('TELEMETRIA', title);
    expect(match).not.toBeNull();
    expect(match?.indices.at(-1)).toBe(title.indexOf('a', title.indexOf('í')));
    expect(match?.indices).toContain(title.indexOf('í'));
    expect(fuzzyScore('tele metria', title)).toEqual(match);
    expect(fuzzyScore('Telemetría', 'TELEMETRIA')).not.toBeNull();
  });

  it.each([
    ['first character absent', 'x', 'Conectar: web'],
    ['a later character absent', 'cz', 'Conectar: web'],
    ['characters out of order', 'bw', 'Conectar: web'],
  ])('%s: no match', (_name, query, title) => {
    expect(fuzzyScore(query, title)).toBeNull();
  });

  it.each(['', '   '])('empty query %j scores 0 with no indices', (query) => {
    expect(fuzzyScore(query, 'Nuevo servidor')).toEqual({ score: 0, indices: [] });
  });

  it('gives title positions in UTF-16 units, once per title character', () => {
    // The emoji takes two units; the decomposed é is one title character (e + mark).
    expect(fuzzyScore('w', '😀 web')?.indices).toEqual([3]);
    expect(fuzzyScore('ea', 'cafe\u0301 a')?.indices).toEqual([3, 6]);
  });
});

describe('highlightRuns', () => {
  it('splits a title into maximal matched and unmatched runs', () => {
    expect(highlightRuns('Conectar: web', [0, 5, 10, 11])).toEqual([
      { text: 'C', matched: true },
      { text: 'onec', matched: false },
      { text: 't', matched: true },
      { text: 'ar: ', matched: false },
      { text: 'we', matched: true },
      { text: 'b', matched: false },
    ]);
    expect(highlightRuns('😀w', [2])).toEqual([
      { text: '😀', matched: false },
      { text: 'w', matched: true },
    ]);
    expect(highlightRuns('abc', [])).toEqual([{ text: 'abc', matched: false }]);
  });
});
