// Text helpers shared by every page that shows titles, descriptions and times.

// Descriptions carry the service's link markup: "[[shown text]]" keeps its
// text, "[tag]" groups are markup and go away with their content.
export function stripLinkMarkup(text: string | null | undefined): string {
  if (text == null) return '';
  return String(text)
    .replace(/\[\[([^\]]*)\]\]/g, '$1')
    .replace(/\[[^\]]*\]/g, '')
    .replace(/[[\]]/g, '');
}

export function padTwo(value: number | string): string {
  const text = String(value);
  return text.length === 1 ? `0${text}` : text;
}

// "mm:ss", or "hh:mm:ss" from one hour on; "~" for anything that is not a
// time. Saved positions are fractional: the seconds show whole.
export function formatPlaybackTime(seconds: unknown): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '~';
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  const rest = Math.floor(seconds % 60);
  return `${hours > 0 ? `${padTwo(hours)}:` : ''}${padTwo(minutes)}:${padTwo(rest)}`;
}
