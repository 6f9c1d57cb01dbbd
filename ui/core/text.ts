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

// The three Russian forms of a noun after a number: 1 озвучка, 2 озвучки,
// 5 озвучек.
export interface NounForms {
  one: string;
  few: string;
  many: string;
}

export const NOUNS = {
  translation: { one: 'озвучка', few: 'озвучки', many: 'озвучек' },
  episode: { one: 'эпизод', few: 'эпизода', many: 'эпизодов' },
  friend: { one: 'друг', few: 'друга', many: 'друзей' },
  result: { one: 'результат', few: 'результата', many: 'результатов' },
  user: { one: 'пользователь', few: 'пользователя', many: 'пользователей' },
} satisfies Record<string, NounForms>;

const russianPlurals = new Intl.PluralRules('ru');

// The number and its noun in the form Russian takes after it. A fraction
// ("other") reads like "few": 1,5 озвучки.
export function countOf(count: number, noun: NounForms): string {
  const category = russianPlurals.select(count);
  const form = category === 'one' ? noun.one : category === 'many' ? noun.many : noun.few;
  return `${count} ${form}`;
}
