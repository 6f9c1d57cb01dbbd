import type { Anime } from '../core/types';
import { setCurrentAnime, setPage, setPageProps, type AppDispatch } from '../core/store';
import { stripLinkMarkup } from '../core/text';
import { cardTags } from './rules';
import './catalogue.css';

export interface AnimeCardProps {
  anime: Anime;
  dispatch: AppDispatch;
}

// The previous title is cleared first, so the anime page never shows it
// under the new id.
export function openAnime(dispatch: AppDispatch, id: unknown) {
  dispatch(setCurrentAnime(undefined));
  dispatch(setPageProps({ id: Number(id) }));
  dispatch(setPage('anime'));
}

export function AnimeCard({ anime, dispatch }: AnimeCardProps) {
  const open = () => openAnime(dispatch, anime.id);
  const picture =
    typeof anime.horizontal_poster === 'string' && anime.horizontal_poster !== '' ? anime.horizontal_poster : anime.poster;
  // Only an empty description says so; one that strips to nothing shows empty.
  const description = anime.description ? stripLinkMarkup(anime.description) : 'Нет описания';
  return (
    <div className="index-block-content-element">
      <div className="index-block-content-element-image" onClick={open}>
        <div
          className="index-block-content-element-image-img"
          style={picture ? { backgroundImage: `url(${JSON.stringify(String(picture))})` } : undefined}
        />
        <div className="index-block-content-element-image-tags">
          {cardTags(anime).map((tag, i) => (
            <div
              key={i}
              className="index-block-content-element-image-tag"
              style={{ background: tag.background, color: tag.color }}
            >
              {tag.text}
            </div>
          ))}
        </div>
      </div>
      {/* The title is the card's one control for keys and screen readers;
          the picture and the description answer the pointer as well. */}
      <div className="index-block-content-element-info" onClick={open}>
        <button
          type="button"
          className="index-block-content-element-info-title plain-button"
          aria-label={anime.titles?.russian ? undefined : 'Аниме без названия'}
          onClick={(event) => {
            event.stopPropagation();
            open();
          }}
        >
          {anime.titles?.russian ?? ''}
        </button>
        <div className="index-block-content-element-info-desc">{description}</div>
      </div>
    </div>
  );
}
