// Poster pictures drawn in code, one different drawing per title, encoded as
// PNG (which every web view decodes and lets a canvas read when served with CORS).
import { crc32, deflateSync } from 'node:zlib';

export type PictureKind = 'poster' | 'wide';
export const PICTURE_SIZE: Record<PictureKind, { width: number; height: number }> = {
  poster: { width: 240, height: 320 },
  wide: { width: 480, height: 270 },
};

// A small deterministic generator, so a title always gets the same picture.
function random(seed: number) {
  let state = (seed * 2654435761) >>> 0 || 1;
  return () => {
    state ^= state << 13;
    state ^= state >>> 17;
    state ^= state << 5;
    return (state >>> 0) / 4294967296;
  };
}

function hsl(h: number, s: number, l: number): [number, number, number] {
  const k = (n: number) => (n + h / 30) % 12;
  const a = s * Math.min(l, 1 - l);
  const f = (n: number) => l - a * Math.max(-1, Math.min(k(n) - 3, Math.min(9 - k(n), 1)));
  return [Math.round(f(0) * 255), Math.round(f(8) * 255), Math.round(f(4) * 255)];
}

// RGB pixels, row by row: a gradient between two colours of the title's hue,
// a few discs and a band of stripes.
export function drawPicture(id: number, kind: PictureKind): { width: number; height: number; rgb: Uint8Array } {
  const { width, height } = PICTURE_SIZE[kind];
  const next = random(id * 7 + 3);
  const hue = (id * 47) % 360;
  const top = hsl(hue, 0.55 + next() * 0.3, 0.45 + next() * 0.15);
  const bottom = hsl((hue + 30 + next() * 60) % 360, 0.6, 0.18 + next() * 0.12);
  const discs = Array.from({ length: 3 + Math.floor(next() * 3) }, () => ({
    x: next() * width,
    y: next() * height,
    r: (0.08 + next() * 0.2) * Math.min(width, height),
    color: hsl((hue + 150 + next() * 60) % 360, 0.7, 0.55 + next() * 0.2),
  }));
  const stripeAngle = next() * Math.PI;
  const stripeWidth = 10 + next() * 14;
  const rgb = new Uint8Array(width * height * 3);
  for (let y = 0; y < height; y++) {
    const t = y / (height - 1);
    for (let x = 0; x < width; x++) {
      let c: [number, number, number] = [0, 1, 2].map((i) => top[i] + (bottom[i] - top[i]) * t) as [number, number, number];
      const along = x * Math.cos(stripeAngle) + y * Math.sin(stripeAngle);
      if (Math.abs(y - height * 0.7) < height * 0.12 && Math.floor(along / stripeWidth) % 2 === 0) {
        c = c.map((v) => v * 0.7 + 255 * 0.3) as [number, number, number];
      }
      for (const d of discs) {
        if ((x - d.x) ** 2 + (y - d.y) ** 2 < d.r * d.r) c = d.color;
      }
      const o = (y * width + x) * 3;
      rgb[o] = c[0];
      rgb[o + 1] = c[1];
      rgb[o + 2] = c[2];
    }
  }
  return { width, height, rgb };
}

function chunk(type: string, data: Buffer): Buffer {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])) >>> 0, 0);
  return Buffer.concat([head, data, crc]);
}

export function encodePng(width: number, height: number, rgb: Uint8Array): Buffer {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8); // 8 bits, truecolour, no interlace
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    rows[y * (width * 3 + 1)] = 0; // no filter
    rows.set(rgb.subarray(y * width * 3, (y + 1) * width * 3), y * (width * 3 + 1) + 1);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(rows)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// Root-mean-square average of the pixels, the way the client's extractor
// measures a poster, as "#rrggbb".
export function averageColor({ rgb }: { rgb: Uint8Array }): string {
  const sums = [0, 0, 0];
  for (let i = 0; i < rgb.length; i += 3) for (let c = 0; c < 3; c++) sums[c] += rgb[i + c] ** 2;
  const n = rgb.length / 3;
  return `#${sums.map((s) => Math.round(Math.sqrt(s / n)).toString(16).padStart(2, '0')).join('')}`;
}

const encoded = new Map<string, Buffer>();

export function picturePng(id: number, kind: PictureKind): Buffer {
  const key = `${kind}:${id}`;
  let png = encoded.get(key);
  if (!png) {
    const { width, height, rgb } = drawPicture(id, kind);
    png = encodePng(width, height, rgb);
    encoded.set(key, png);
  }
  return png;
}
