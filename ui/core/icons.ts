import { createElement, type CSSProperties } from 'react';

// Every icon the UI draws. The build packs only these ligatures into the icon
// font (scripts/icon_font.py) and fails on a name the font does not have, so
// add a name here before using it.
export const ICON_NAMES = [
  'home',
  'search',
  'bookmark',
  'group_search',
  'settings',
  'logout',
  'minimize',
  'stop',
  'close',
  'play_arrow',
  'pause',
  // player controls
  'replay_10',
  'forward_10',
  'picture_in_picture',
  'fullscreen',
  'horizontal_split',
  'language_japanese_kana',
  'skip_next',
  'no_sound',
  'volume_up',
  // player settings panel
  'slow_motion_video',
  'high_quality',
  'more_horiz',
  'deployed_code_account',
  'arrow_back',
  // profile
  'arrow_left_alt',
  'image',
  // update screen
  'check',
] as const;

export type IconName = (typeof ICON_NAMES)[number];

export interface IconProps {
  name: IconName;
  className?: string;
  style?: CSSProperties;
}

// The glyph is the ligature of the name's letters, so the name is the text.
// Plain createElement keeps this file .ts, the one place the font build reads.
export function Icon({ name, className, style }: IconProps) {
  const classes = className ? `material-symbols-rounded ${className}` : 'material-symbols-rounded';
  return createElement('span', { className: classes, style, 'aria-hidden': true }, name);
}
