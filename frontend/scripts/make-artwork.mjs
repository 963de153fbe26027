// Draws the Mossgrove wordmark and the application icons and writes them as
// PNG files. Uses nothing but Node's zlib, so the artwork can be regenerated
// anywhere: `npm run artwork`.
import { deflateSync } from 'node:zlib';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const frontend = join(here, '..');
const root = join(frontend, '..');

// ---------- PNG encoding ----------

const CRC_TABLE = new Uint32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

function encodePng(width, height, rgba) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    raw[y * (width * 4 + 1)] = 0; // no filter
    rgba.copy(raw, y * (width * 4 + 1) + 1, y * width * 4, (y + 1) * width * 4);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// ---------- a tiny supersampling rasteriser ----------

function hex(c) {
  return [1, 3, 5].map((i) => parseInt(c.slice(i, i + 2), 16));
}

function distToSegment(px, py, ax, ay, bx, by) {
  const dx = bx - ax;
  const dy = by - ay;
  const len2 = dx * dx + dy * dy;
  let t = len2 === 0 ? 0 : ((px - ax) * dx + (py - ay) * dy) / len2;
  t = Math.max(0, Math.min(1, t));
  const cx = ax + t * dx - px;
  const cy = ay + t * dy - py;
  return Math.sqrt(cx * cx + cy * cy);
}

// Layers are drawn in order; each is { color, inside(x, y) } in pixel space.
function render(width, height, layers, samples = 4) {
  const out = Buffer.alloc(width * height * 4);
  const colors = layers.map((l) => hex(l.color));
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      let r = 0;
      let g = 0;
      let b = 0;
      let a = 0;
      for (let sy = 0; sy < samples; sy++) {
        for (let sx = 0; sx < samples; sx++) {
          const px = x + (sx + 0.5) / samples;
          const py = y + (sy + 0.5) / samples;
          let top = -1;
          for (let i = layers.length - 1; i >= 0; i--) {
            if (layers[i].inside(px, py)) {
              top = i;
              break;
            }
          }
          if (top >= 0) {
            const [cr, cg, cb] = colors[top];
            r += cr;
            g += cg;
            b += cb;
            a += 1;
          }
        }
      }
      const o = (y * width + x) * 4;
      if (a > 0) {
        out[o] = Math.round(r / a);
        out[o + 1] = Math.round(g / a);
        out[o + 2] = Math.round(b / a);
        out[o + 3] = Math.round((255 * a) / (samples * samples));
      }
    }
  }
  return out;
}

function strokes(polylines, width) {
  const segs = [];
  for (const line of polylines) {
    for (let i = 1; i < line.length; i++) segs.push([...line[i - 1], ...line[i]]);
  }
  const half = width / 2;
  let minX = Infinity;
  let minY = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  for (const [ax, ay, bx, by] of segs) {
    minX = Math.min(minX, ax, bx);
    maxX = Math.max(maxX, ax, bx);
    minY = Math.min(minY, ay, by);
    maxY = Math.max(maxY, ay, by);
  }
  return (px, py) => {
    if (px < minX - half || px > maxX + half || py < minY - half || py > maxY + half) return false;
    for (const [ax, ay, bx, by] of segs) {
      if (distToSegment(px, py, ax, ay, bx, by) <= half) return true;
    }
    return false;
  };
}

function arc(cx, cy, r, fromDeg, toDeg, steps = 24) {
  const pts = [];
  for (let i = 0; i <= steps; i++) {
    const a = ((fromDeg + ((toDeg - fromDeg) * i) / steps) * Math.PI) / 180;
    pts.push([cx + r * Math.cos(a), cy + r * Math.sin(a)]);
  }
  return pts;
}

// ---------- the wordmark lettering ----------
// Glyphs in em units, y up from the baseline, x-height 0.5, cap height 0.72.

const GLYPHS = {
  M: { w: 0.62, lines: [[[0, 0], [0, 0.72], [0.31, 0.26], [0.62, 0.72], [0.62, 0]]] },
  o: { w: 0.5, lines: [arc(0.25, 0.25, 0.25, 0, 360, 40)] },
  s: {
    w: 0.4,
    lines: [
      [...arc(0.2, 0.375, 0.125, 20, 270, 20), ...arc(0.2, 0.125, 0.125, 90, -160, 20)],
    ],
  },
  g: {
    w: 0.5,
    lines: [arc(0.25, 0.25, 0.25, 0, 360, 40), [[0.5, 0.5], [0.5, -0.05]], arc(0.25, -0.05, 0.25, 0, -160, 20)],
  },
  r: { w: 0.34, lines: [[[0, 0], [0, 0.5]], arc(0.3, 0.2, 0.3, 180, 80, 16)] },
  v: { w: 0.5, lines: [[[0, 0.5], [0.25, 0], [0.5, 0.5]]] },
  e: { w: 0.5, lines: [[[0, 0.25], [0.5, 0.25]], arc(0.25, 0.25, 0.25, 0, 315, 36)] },
};

function lettering(text, em, originX, baseline, tracking = 0.12) {
  const lines = [];
  let x = originX;
  for (const ch of text) {
    const g = GLYPHS[ch];
    for (const line of g.lines) lines.push(line.map(([gx, gy]) => [x + gx * em, baseline - gy * em]));
    x += (g.w + tracking) * em;
  }
  return { lines, width: x - originX - tracking * em };
}

function textWidth(text, em, tracking = 0.12) {
  return lettering(text, em, 0, 0, tracking).width;
}

// A leaf: the overlap of two discs, tilted, with a midrib.
function leaf(cx, cy, size, angleDeg) {
  const a = (angleDeg * Math.PI) / 180;
  const cos = Math.cos(a);
  const sin = Math.sin(a);
  const half = size / 2;
  const r = half * 1.25;
  const off = Math.sqrt(r * r - half * half);
  const body = (px, py) => {
    const dx = px - cx;
    const dy = py - cy;
    const u = dx * cos + dy * sin; // along the leaf
    const v = -dx * sin + dy * cos;
    const d1 = (v - off) ** 2 + u * u;
    const d2 = (v + off) ** 2 + u * u;
    return d1 <= r * r && d2 <= r * r;
  };
  const rib = strokes([[[cx - cos * half * 0.75, cy - sin * half * 0.75], [cx + cos * half * 0.6, cy + sin * half * 0.6]]], Math.max(1, size * 0.06));
  return { body, rib };
}

const INK = '#1e293b';
const MOSS = '#3f8f5a';
const MOSS_DARK = '#2f6f46';
const LIGHT = '#ffffff';

function wordmark(scale) {
  const width = scale === 1 ? 147 : 293;
  const height = scale === 1 ? 80 : 160;
  const s = width / 147;
  const em = 21 * s;
  const tw = textWidth('Mossgrove', em);
  const text = lettering('Mossgrove', em, (width - tw) / 2, 62 * s);
  const l1 = leaf(width / 2 - 7 * s, 24 * s, 26 * s, -60);
  const l2 = leaf(width / 2 + 8 * s, 27 * s, 20 * s, -125);
  return {
    width,
    height,
    pixels: render(width, height, [
      { color: MOSS_DARK, inside: l2.body },
      { color: MOSS, inside: l1.body },
      { color: LIGHT, inside: l1.rib },
      { color: INK, inside: strokes(text.lines, 2.4 * s) },
    ]),
  };
}

function appIcon(size) {
  const radius = size * 0.22;
  const pad = size * 0.04;
  const roundedSquare = (px, py) => {
    const x0 = pad + radius;
    const x1 = size - pad - radius;
    const qx = Math.max(x0 - px, 0, px - x1);
    const qy = Math.max(x0 - py, 0, py - x1);
    return px >= pad && px <= size - pad && py >= pad && py <= size - pad && qx * qx + qy * qy <= radius * radius;
  };
  const l1 = leaf(size * 0.46, size * 0.46, size * 0.58, -55);
  const l2 = leaf(size * 0.62, size * 0.62, size * 0.36, -120);
  return render(size, size, [
    { color: MOSS, inside: roundedSquare },
    { color: '#cfe8d6', inside: l2.body },
    { color: LIGHT, inside: l1.body },
    { color: MOSS, inside: l1.rib },
  ]);
}

function icoFile(entries) {
  // ICO with embedded PNG images.
  const header = Buffer.alloc(6 + 16 * entries.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(entries.length, 4);
  let offset = header.length;
  entries.forEach(({ size, png }, i) => {
    const e = 6 + 16 * i;
    header[e] = size >= 256 ? 0 : size;
    header[e + 1] = size >= 256 ? 0 : size;
    header.writeUInt16LE(1, e + 4);
    header.writeUInt16LE(32, e + 6);
    header.writeUInt32LE(png.length, e + 8);
    header.writeUInt32LE(offset, e + 12);
    offset += png.length;
  });
  return Buffer.concat([header, ...entries.map((e) => e.png)]);
}

function icnsFile(entries) {
  const parts = entries.map(({ type, png }) => {
    const h = Buffer.alloc(8);
    h.write(type, 0, 'ascii');
    h.writeUInt32BE(png.length + 8, 4);
    return Buffer.concat([h, png]);
  });
  const body = Buffer.concat(parts);
  const h = Buffer.alloc(8);
  h.write('icns', 0, 'ascii');
  h.writeUInt32BE(body.length + 8, 4);
  return Buffer.concat([h, body]);
}

function write(path, data) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, data);
  console.log(`${path} (${data.length} bytes)`);
}

const w1 = wordmark(1);
const w2 = wordmark(2);
write(join(frontend, 'src/assets/mossgrove-logo.png'), encodePng(w1.width, w1.height, w1.pixels));
write(join(frontend, 'src/assets/mossgrove-logo@2x.png'), encodePng(w2.width, w2.height, w2.pixels));

const icons = {};
for (const size of [16, 32, 48, 64, 128, 256]) icons[size] = encodePng(size, size, appIcon(size));
write(join(root, 'icons/32x32.png'), icons[32]);
write(join(root, 'icons/128x128.png'), icons[128]);
write(join(root, 'icons/128x128@2x.png'), icons[256]);
write(join(root, 'icons/icon.ico'), icoFile([16, 32, 48, 64, 128, 256].map((size) => ({ size, png: icons[size] }))));
write(
  join(root, 'icons/icon.icns'),
  icnsFile([
    { type: 'ic07', png: icons[128] },
    { type: 'ic08', png: icons[256] },
  ]),
);
