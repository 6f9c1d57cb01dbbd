// Where a page has nothing to show because the service did not answer at
// all, it says so instead of showing an empty place, and, where asking again
// is what the user wants, offers to.
import { pageStartOf } from './a11y';

export const SERVICE_UNREACHABLE_TEXT = 'Не удалось связаться с сервером. Проверьте подключение к интернету.';
export const RETRY_TEXT = 'Повторить';

export interface ServiceUnreachableNoteProps {
  onRetry?: () => void;
}

export function ServiceUnreachableNote({ onRetry }: ServiceUnreachableNoteProps) {
  return (
    <div className="service_unreachable">
      <div role="status">{SERVICE_UNREACHABLE_TEXT}</div>
      {onRetry && (
        <button
          type="button"
          className="retry_button"
          onClick={(event) => {
            // The button goes while the page asks again: the focus waits at
            // the page's start rather than nowhere.
            const main = event.currentTarget.closest('main');
            if (main) pageStartOf(main).focus({ preventScroll: true });
            onRetry();
          }}
        >
          {RETRY_TEXT}
        </button>
      )}
    </div>
  );
}

// The service answered, with nothing in it.
export function NothingFoundNote({ text }: { text: string }) {
  return (
    <div className="nothing_found" role="status">
      {text}
    </div>
  );
}
