// The demo catalogue: invented titles with everything the client reads, their
// episodes, and the saves of the demo accounts.
import { ACCOUNTS } from './accounts';

export interface DemoAnime {
  id: number;
  titles: { russian: string; romaji: string };
  description: string;
  genres: Array<{ id: number; name: string }>;
  season: string;
  kind: 'tv' | 'movie' | 'ova';
  status: 'ongoing' | 'released' | 'anons';
  score: number;
  rating: string;
  uhd: boolean;
  banned: boolean;
  in_rotate: boolean;
  episodes: number;
  // Whether the title has a wide picture; cards fall back to the poster without one.
  wide: boolean;
}

const NAMES: Array<[string, string]> = [
  ['Клинок ветреного перевала', 'Kaze no Touge no Yaiba'],
  ['Академия звёздных магов', 'Hoshi Madoushi Gakuen'],
  ['Последний поезд до Сумеречья', 'Tasogare Yuki Shuuden'],
  ['Хранители лунного сада', 'Tsuki no Niwa no Mamoribito'],
  ['Небесный кузнец', 'Sora no Kajiya'],
  ['Кофейня на краю света', 'Sekai no Hate no Kissaten'],
  ['Песнь стального дракона', 'Kourin no Ryuu no Uta'],
  ['Шёпот горной реки', 'Yamakawa no Sasayaki'],
  ['Город тысячи фонарей', 'Sen Touro no Machi'],
  ['Охотники за тенями', 'Kage Karitachi'],
  ['Тихая весна в Ацуми', 'Atsumi no Shizuka na Haru'],
  ['Пилоты северного сияния', 'Oorora Pairotto'],
  ['Повелитель бумажных журавлей', 'Orizuru no Ou'],
  ['Дневник алхимика', 'Renkinjutsushi no Nikki'],
  ['Седьмое небо над школой', 'Gakkou no Ue no Nanatsu no Sora'],
  ['Кристальная граница', 'Suishou no Kyoukai'],
  ['Морской волк и кошка', 'Umi no Ookami to Neko'],
  ['Магазин забытых вещей', 'Wasuremono Shouten'],
  ['Рыцари полуночного экспресса', 'Mayonaka Kyuukou no Kishi'],
  ['Сказ о рисовом духе', 'Kome no Seirei Monogatari'],
  ['Электрический самурай', 'Denki Samurai'],
  ['Облачная почта', 'Kumo no Yuubin'],
  ['Принцесса пустынных ветров', 'Sabaku no Kaze no Hime'],
  ['Ночной дозор Киото', 'Kyouto Yakei'],
  ['Мастер призрачных шахмат', 'Yuurei Shougi no Meijin'],
  ['Сто дней до лета', 'Natsu made Hyaku Nichi'],
  ['Страж ледяного маяка', 'Koori no Toudai no Banjin'],
  ['Лаборатория невозможного', 'Fukanou Kenkyuujo'],
  ['Танцующий огонь', 'Odoru Hi'],
  ['Дорога сквозь туман', 'Kiri no Naka no Michi'],
  ['Капитан воздушного кита', 'Kuujira no Senchou'],
  ['Библиотека лисьих историй', 'Kitsune Monogatari Toshokan'],
  ['Гонщики неонового квартала', 'Neon Gai no Reisaa'],
  ['Сердце механической куклы', 'Karakuri Ningyou no Kokoro'],
  ['Звон колоколов Эдо', 'Edo no Kane'],
  ['Ученик бродячего мечника', 'Rounin no Deshi'],
  ['Остров цветущих вишен', 'Sakura no Shima'],
  ['Код багровой луны', 'Guren no Tsuki Koodo'],
  ['Повар из другого мира', 'Isekai no Ryourinin'],
  ['Тайна старого аквариума', 'Furui Suizokukan no Himitsu'],
  ['Вечерний джаз на крыше', 'Okujou no Yuugure Jazu'],
  ['Легенда о синем тигре', 'Aoi Tora no Densetsu'],
  ['Снежная почтальонша', 'Yuki no Yuubin Shoujo'],
  ['Хроники парящего города', 'Fuyuu Toshi Kuronikuru'],
];

const GENRES = ['Экшен', 'Приключения', 'Комедия', 'Драма', 'Фэнтези', 'Романтика', 'Фантастика', 'Повседневность', 'Мистика', 'Спорт'];
const SEASONS = ['winter', 'spring', 'summer', 'fall'];
const RATINGS = ['pg_13', 'r', 'pg', 'r_plus', 'none', 'g', 'rx', 'pg_13'];
const HEROES = ['Акира', 'Юки', 'Рэн', 'Хана', 'Сора', 'Кайто', 'Мио', 'Такэши'];

// Descriptions carry the service's link markup: [[shown]] and [tag]…[/tag].
function describe(id: number, name: string): string {
  const hero = HEROES[id % HEROES.length];
  const friend = HEROES[(id * 3 + 1) % HEROES.length];
  if (id % 11 === 0) return '';
  return (
    `[character=${id * 10}]${hero}[/character] отправляется в путь, чтобы раскрыть тайну «${name}». ` +
    `Вместе с [[${friend}]] ${id % 2 ? 'герою предстоит пройти через испытания и найти друзей' : 'ему придётся сразиться с прошлым и спасти родной город'}. ` +
    `Источник: [url=https://example.invalid/${id}]сайт студии[/url].`
  );
}

export const CATALOGUE: readonly DemoAnime[] = NAMES.map(([russian, romaji], i) => {
  const id = i + 1;
  const score = id % 9 === 0 ? 0 : Math.round((6 + ((id * 37) % 40) / 10) * 100) / 100;
  return {
    id,
    titles: { russian, romaji },
    description: describe(id, russian),
    genres: [0, 1, 2].slice(0, 1 + (id % 3)).map((k) => ({ id: ((id + k * 4) % GENRES.length) + 1, name: GENRES[(id + k * 4) % GENRES.length] })),
    season: `${SEASONS[id % 4]}_${2015 + (id % 10)}`,
    kind: id % 7 === 0 ? 'movie' : id % 13 === 0 ? 'ova' : 'tv',
    status: id % 2 === 0 ? 'ongoing' : id % 17 === 0 ? 'anons' : 'released',
    score,
    rating: RATINGS[id % RATINGS.length],
    uhd: id % 3 !== 1,
    banned: id % 10 === 4,
    in_rotate: id % 2 === 0 || id < 8,
    episodes: id % 7 === 0 ? 1 : 6 + (id % 19),
    wide: id % 8 !== 5,
  };
});

export const byAnimeId = (id: number) => CATALOGUE.find((a) => a.id === id);

const TRANSLATIONS: Array<{ title: string; note: string }> = [
  { title: 'AniDUB', note: 'voice' },
  { title: 'Studio Band', note: 'voice' },
  { title: 'AniLibria.TV', note: 'voice' },
  { title: 'ТО Дубляжная', note: 'voice' },
  { title: 'Crunchyroll', note: 'subtitles' },
];

// The record as the service sends it; the picture addresses point at this
// service, whose origin the caller gives.
export function animeRecord(anime: DemoAnime, origin: string) {
  const { wide, episodes, ...rest } = anime;
  return {
    ...rest,
    episodes_total: episodes,
    poster: `${origin}/media/posters/${anime.id}.png`,
    horizontal_poster: wide ? `${origin}/media/wide/${anime.id}.png` : '',
  };
}

export function episodeRecords(anime: DemoAnime, origin: string) {
  return Array.from({ length: anime.episodes }, (_, i) => {
    const number = i + 1;
    const count = 1 + ((anime.id + number) % TRANSLATIONS.length);
    return {
      ID: anime.id * 1000 + number,
      number,
      season: 1,
      anime_id: anime.id,
      picture: `${origin}/media/wide/${anime.id}.png`,
      translations: TRANSLATIONS.slice(0, count).map((translation) => ({ translation })),
    };
  });
}

export interface DemoSave {
  animeId: number;
  episode: number;
  time: number; // seconds
  translation: string;
}

// Most recent first.
export const DEMO_SAVES: Readonly<Record<string, readonly DemoSave[]>> = {
  [ACCOUNTS[0].id]: [
    { animeId: 2, episode: 5, time: 754, translation: 'AniDUB' },
    { animeId: 9, episode: 3, time: 3725, translation: 'Studio Band' },
    { animeId: 14, episode: 1, time: 95.6, translation: 'AniDUB' },
    { animeId: 4, episode: 2, time: 610, translation: 'AniDUB' },
  ],
  [ACCOUNTS[1].id]: CATALOGUE.filter((a) => a.id % 2 === 1)
    .slice(0, 20)
    .map((a, i) => ({ animeId: a.id, episode: 1 + (i % a.episodes), time: 60 * (i + 1), translation: 'AniDUB' })),
};
