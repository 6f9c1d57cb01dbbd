import { onTestFinished } from 'vitest';

// Deletes every cookie of the test document.
export function clearCookies() {
  for (const entry of document.cookie.split('; ')) {
    const name = entry.split('=')[0];
    if (name) document.cookie = `${name}=; max-age=-1`;
  }
}

// Sets cookies from a cookie text such as "access=A; refresh=R".
export function setCookies(text: string) {
  for (const entry of text.split('; ').filter(Boolean)) document.cookie = `${entry}; max-age=600`;
}

function nativeCookieAccessor(): PropertyDescriptor {
  for (let o: object | null = document; o; o = Object.getPrototypeOf(o)) {
    const d = Object.getOwnPropertyDescriptor(o, 'cookie');
    if (d?.get && d.set) return d;
  }
  throw new Error('the test document has no cookie accessor');
}

// Records every assignment to document.cookie for the current test and still
// applies it.
export function recordCookieWrites(): string[] {
  const writes: string[] = [];
  const { get, set } = nativeCookieAccessor();
  Object.defineProperty(document, 'cookie', {
    configurable: true,
    get: () => get!.call(document),
    set: (value: string) => {
      writes.push(value);
      set!.call(document, value);
    },
  });
  onTestFinished(() => {
    delete (document as { cookie?: string }).cookie;
  });
  return writes;
}
