import { describe, expect, it } from 'vitest';
import { onPictureReplaced, pictureAddress, pictureReplaced } from './userPictures';

describe('user picture addresses', () => {
  it('are plain until replaced, then carry a new mark at each replacement, each address its own', () => {
    const avatar = 'https://media.example/media/user/demo/60';
    const banner = 'https://media.example/media/userbanner/demo';
    expect(pictureAddress(avatar)).toBe(avatar);
    let drawn = 0;
    const stop = onPictureReplaced(() => drawn++);
    pictureReplaced(avatar);
    expect(pictureAddress(avatar)).toBe(`${avatar}?v=1`);
    pictureReplaced(avatar);
    expect(pictureAddress(avatar)).toBe(`${avatar}?v=2`);
    expect(pictureAddress(banner)).toBe(banner);
    stop();
    pictureReplaced(banner);
    expect(pictureAddress(banner)).toBe(`${banner}?v=1`);
    expect(drawn).toBe(2);
  });
});
