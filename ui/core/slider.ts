// Keys of a slider (the player's timeline and volume): arrows by a step,
// Page Up and Page Down by a larger one, Home and End to the ends. Returns the
// new value, or undefined for a key the slider does not take.
export interface SliderRange {
  min: number;
  max: number;
  step: number;
  page: number;
}

export function sliderValueForKey(key: string, value: number, { min, max, step, page }: SliderRange): number | undefined {
  const clamp = (v: number) => Math.min(max, Math.max(min, v));
  const from = Number.isFinite(value) ? value : min;
  switch (key) {
    case 'ArrowRight':
    case 'ArrowUp':
      return clamp(from + step);
    case 'ArrowLeft':
    case 'ArrowDown':
      return clamp(from - step);
    case 'PageUp':
      return clamp(from + page);
    case 'PageDown':
      return clamp(from - page);
    case 'Home':
      return min;
    case 'End':
      return max;
    default:
      return undefined;
  }
}
