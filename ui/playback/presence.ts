// What the player page shows on the user's Discord profile.

// "4К" is written with the Cyrillic letter К.
const UHD_SUFFIX = ' в 4К';

interface PresenceAnime {
  titles?: { russian?: string | null } | null;
  uhd?: boolean | null;
}

export function playerPresenceTexts(
  anime: PresenceAnime | undefined,
  episodeNumber: number | string,
  translationTitle: string,
): [details: string, stateText: string] {
  // Whole characters, so a title is never cut inside a surrogate pair.
  const title = Array.from(anime?.titles?.russian ?? '')
    .slice(0, 32)
    .join('');
  const details = `Смотрит ${title}${anime?.uhd === true ? UHD_SUFFIX : ''}`;
  return [details, `${episodeNumber} серия (${translationTitle})`];
}
