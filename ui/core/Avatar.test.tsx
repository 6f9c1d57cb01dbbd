import { fireEvent, render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { Avatar, initialOf } from './Avatar';

describe('initialOf', () => {
  it.each([
    ['kira', 'K'],
    ['ёжик', 'Ё'],
    ['  мика', 'М'],
    ['😀smile', '😀'],
    ['', ''],
    ['   ', ''],
    [undefined, ''],
  ])('%j -> %j', (name, initial) => {
    expect(initialOf(name)).toBe(initial);
  });
});

describe('Avatar', () => {
  const url = 'https://media.example.test/media/user/kira/60';
  const draw = () => render(<Avatar className="nav-user-avatar" url={url} username="kira" />);

  it('draws the picture while it loads, and keeps it once loaded', () => {
    const { container } = draw();
    const circle = container.querySelector<HTMLElement>('.nav-user-avatar')!;
    expect(circle.style.backgroundImage).toBe(`url("${url}")`);
    const probe = circle.querySelector('img')!;
    expect(probe.getAttribute('src')).toBe(url);
    expect(probe.hidden).toBe(true);
    fireEvent.load(probe);
    expect(circle.style.backgroundImage).toBe(`url("${url}")`);
    expect(circle.textContent).toBe('');
  });

  it("a picture that cannot be had gives way to the user's initial", () => {
    const { container, rerender } = draw();
    fireEvent.error(container.querySelector('.nav-user-avatar img')!);
    const circle = container.querySelector<HTMLElement>('.nav-user-avatar')!;
    expect(circle.classList.contains('avatar-missing')).toBe(true);
    expect(circle.style.backgroundImage).toBe('');
    expect(circle.textContent).toBe('K');
    expect(circle.querySelector('.avatar-initial')?.getAttribute('aria-hidden')).toBe('true');

    // Another address (a new upload, another user) is tried again.
    rerender(<Avatar className="nav-user-avatar" url={`${url}?v=1`} username="kira" />);
    expect(circle.style.backgroundImage).toBe(`url("${url}?v=1")`);
    expect(circle.textContent).toBe('');
  });
});
