// Text placed as one segment of a request path. "." and ".." are dot
// segments: URL resolution removes them (spelled "%2E" too), so
// "users/info/.." would become "users/". Such a text, like the empty one,
// names nothing and gives no segment.
export function pathSegment(text: string | null | undefined): string | undefined {
  if (typeof text !== 'string' || text === '' || text === '.' || text === '..') return undefined;
  return encodeURIComponent(text);
}
