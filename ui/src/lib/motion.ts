// The theme's transition time (`--dur`, "0s" when the user prefers reduced motion) for the
// transitions that script draws.

/** A CSS time ("0.15s", "150ms") in milliseconds; 0 for anything else. */
export function cssTimeMs(text: string): number {
  const value = text.trim();
  const number = parseFloat(value);
  if (!Number.isFinite(number) || number < 0) return 0;
  if (value.endsWith('ms')) return number;
  return value.endsWith('s') ? number * 1000 : 0;
}

export function transitionMs(): number {
  if (typeof document === 'undefined') return 0;
  return cssTimeMs(getComputedStyle(document.documentElement).getPropertyValue('--dur'));
}
