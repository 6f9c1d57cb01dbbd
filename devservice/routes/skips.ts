// The demo moments to skip: per episode and translation, some approved by the
// moderators and some not, timed to fit the demo video of that episode.
import { byAnimeId, episodeRecords, type DemoAnime } from '../catalogue';
import { json, type Route } from '../http';
import { mediaLength } from './playback';

export interface DemoSkip {
  id: string;
  from: number;
  to: number;
  momentType: string;
  translation: string;
  moderated: boolean;
}

type Moment = [type: string, from: number, to: number, moderated: boolean];

// Times for the long first demo episode and for the short ones.
const MOMENTS: Record<string, { long: Moment[]; short: Moment[] }> = {
  AniDUB: {
    long: [['opening', 10, 40, true], ['ending', 120, 140, false]],
    short: [['opening', 8, 24, true], ['ending', 44, 54, false]],
  },
  'Studio Band': {
    long: [['opening', 14, 44, true]],
    short: [['opening', 10, 26, true]],
  },
  'AniLibria.TV': {
    long: [['opening', 12, 38, false]],
    short: [['opening', 9, 25, false]],
  },
  'ТО Дубляжная': {
    long: [['recap', 5, 15, true]],
    short: [],
  },
};

// Every moment of the episode, in all of its translations.
export function demoSkips(anime: DemoAnime, episode: number): DemoSkip[] {
  const record = episodeRecords(anime, '').find((e) => e.number === episode);
  if (!record) return [];
  const long = mediaLength(episode) > 60;
  return record.translations.flatMap(({ translation: { title } }) => {
    const moments = Object.hasOwn(MOMENTS, title) ? MOMENTS[title] : undefined;
    return ((long ? moments?.long : moments?.short) ?? []).map(([momentType, from, to, moderated]) => ({
      id: `${anime.id}-${episode}-${title}-${momentType}`,
      from,
      to,
      momentType,
      translation: title,
      moderated,
    }));
  });
}

const numbers = /^skips\/find\/(\d+)\/(\d+)$/;

export function skipRoutes(): Route[] {
  return [
    {
      method: 'GET',
      path: 'skips/find/*',
      handler: (req) => {
        const match = numbers.exec(req.path);
        const anime = match ? byAnimeId(Number(match[1])) : undefined;
        return json(200, anime && match ? demoSkips(anime, Number(match[2])) : []);
      },
    },
  ];
}
