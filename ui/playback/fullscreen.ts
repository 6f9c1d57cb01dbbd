// The window's fullscreen as both players switch it. The store's flag follows
// only once the window has done it, so the title bar never hides over a window
// that stayed as it was.
import { invoke } from '../core/native';
import { setFullscreen, type AppDispatch } from '../core/store';
import { WINDOW_LABEL } from './playerLogic';

export function toggleWindowFullscreen(fullscreen: boolean, dispatch: AppDispatch): Promise<void> {
  const chain = fullscreen
    ? invoke('plugin:window|set_fullscreen', { label: WINDOW_LABEL, value: false }).then(() => void dispatch(setFullscreen(false)))
    : invoke('plugin:window|unmaximize', { label: WINDOW_LABEL })
        .then(() => invoke('plugin:window|set_fullscreen', { label: WINDOW_LABEL, value: true }))
        .then(() => void dispatch(setFullscreen(true)));
  return chain.catch((error: unknown) => console.error(error));
}
