// The player's keys, taken on release anywhere in the window.
import { useEffect, useRef, type RefObject } from 'react';
import { focusedControlTakes, keyAction, type KeyAction } from './playerLogic';

// `act` is read at each key, so the page may renew it every render.
export function usePlayerKeys(fullscreenRef: RefObject<boolean>, act: (action: KeyAction) => void) {
  const handler = useRef(act);
  handler.current = act;
  // Keys whose press a focused control took (it prevented the default): their
  // release is that control's too, not a player key.
  const takenKeys = useRef(new Set<string>());
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      console.log('key', event.key);
      const key = event.key.toLowerCase();
      if (takenKeys.current.delete(key) || focusedControlTakes(event.target, event.key)) return;
      const action = keyAction(event.key, fullscreenRef.current);
      if (action === undefined) {
        console.log('Нажата клавиша', event.key);
        return;
      }
      event.preventDefault();
      handler.current(action);
    };
    const onPress = (event: KeyboardEvent) => {
      if (event.defaultPrevented) takenKeys.current.add(event.key.toLowerCase());
    };
    window.addEventListener('keyup', onKey);
    window.addEventListener('keydown', onPress);
    return () => {
      window.removeEventListener('keyup', onKey);
      window.removeEventListener('keydown', onPress);
    };
  }, [fullscreenRef]);
}
