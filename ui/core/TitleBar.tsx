import './chrome.css';
import { useAppDispatch } from './hooks';
import { Icon, type IconName } from './icons';
import { invoke } from './native';
import { setPage, setPageProps } from './store';

type WindowCommand = 'minimize' | 'toggle_maximize' | 'close';

// A refused operation leaves the window as it was; nothing is shown.
const windowDo = (command: WindowCommand) => () =>
  void invoke(`plugin:window|${command}`).catch((error: unknown) => console.error(`window ${command}: ${String(error)}`));

// Icon-only buttons: the name is what a screen reader says, in the user's language.
export const TITLE_BUTTON_NAMES = {
  home: 'На главную',
  minimize: 'Свернуть',
  stop: 'Развернуть или восстановить',
  close: 'Закрыть',
} as const;

type TitleIcon = keyof typeof TITLE_BUTTON_NAMES & IconName;

function TitleButton({ icon, onClick }: { icon: TitleIcon; onClick: () => void }) {
  return (
    <button type="button" className="titlebar-button" aria-label={TITLE_BUTTON_NAMES[icon]} title={TITLE_BUTTON_NAMES[icon]} onClick={onClick}>
      <Icon name={icon} />
    </button>
  );
}

// The bar itself is the drag area: the shell moves the window when the bar,
// not one of its buttons, is pressed.
export function TitleBar() {
  const dispatch = useAppDispatch();
  return (
    <header className="titlebar" data-velmora-drag-region="">
      <div className="titlebar-part titlebar-left">
        <TitleButton
          icon="home"
          onClick={() => {
            dispatch(setPage('index'));
            dispatch(setPageProps(undefined));
          }}
        />
      </div>
      <div className="titlebar-part titlebar-right">
        <TitleButton icon="minimize" onClick={windowDo('minimize')} />
        <TitleButton icon="stop" onClick={windowDo('toggle_maximize')} />
        <TitleButton icon="close" onClick={windowDo('close')} />
      </div>
    </header>
  );
}
