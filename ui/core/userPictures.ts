// A user's avatar and banner keep their address at the media host when they
// are replaced, and the web view reuses an image it has already loaded at an
// address for the rest of the document's life. After an upload in this run
// the address carries a version mark, so the next drawing loads the new one;
// before any upload the address is the plain one.
const versions = new Map<string, number>();
const listeners = new Set<() => void>();

export function pictureAddress(address: string): string {
  const version = versions.get(address);
  return version === undefined ? address : `${address}?v=${version}`;
}

export function pictureReplaced(address: string): void {
  versions.set(address, (versions.get(address) ?? 0) + 1);
  listeners.forEach((listener) => listener());
}

// Lets a page draw again when one of the pictures changed.
export function onPictureReplaced(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}
