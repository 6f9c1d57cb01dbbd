// Replacing the own avatar or banner: avatars other than GIFs are redrawn to
// a 250 x 250 PNG first (stretched), banners and GIFs go as they are.
import { apiClient } from '../core/api';

export type ProfileImageKind = 'avatar' | 'banner';
export const AVATAR_SIDE = 250;

export const uploadPath = (kind: ProfileImageKind) => `media/a/upload/${kind}`;
// Banners and GIFs go unchanged and may be large: sending one takes longer
// than an ordinary request may.
export const UPLOAD_TIMEOUT_MS = 120_000;

function loadImage(url: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error('the file is not a picture'));
    image.src = url;
  });
}

export async function resizeImage(file: Blob, side = AVATAR_SIDE): Promise<Blob> {
  const url = URL.createObjectURL(file);
  try {
    const image = await loadImage(url);
    const canvas = document.createElement('canvas');
    canvas.width = side;
    canvas.height = side;
    const context = canvas.getContext('2d');
    if (!context) throw new Error('no 2d canvas');
    context.drawImage(image, 0, 0, side, side);
    return await new Promise<Blob>((resolve, reject) =>
      canvas.toBlob((blob) => (blob ? resolve(blob) : reject(new Error('the canvas gave no PNG'))), 'image/png'),
    );
  } finally {
    URL.revokeObjectURL(url);
  }
}

// A failure only reaches the console; the answer says whether the service
// took the picture.
export async function uploadProfileImage(
  kind: ProfileImageKind,
  file: File | null | undefined,
  resize: (file: Blob) => Promise<Blob> = resizeImage,
): Promise<boolean> {
  if (!file) return false;
  try {
    const unchanged = kind === 'banner' || file.type === 'image/gif';
    const image = unchanged ? file : await resize(file);
    const form = new FormData();
    form.append('upload', image, unchanged ? file.name : 'avatar.png');
    // The browser writes the multipart type with its boundary.
    await apiClient.post(uploadPath(kind), form, { timeout: UPLOAD_TIMEOUT_MS });
    return true;
  } catch (error) {
    console.error(`${kind} upload failed:`, error instanceof Error ? error.message : error);
    return false;
  }
}
