import { arr, bool, num, obj, str } from '../lib/safe';

/** Logical pixels at 96 DPI, the unit the input router places screens in. */
export function toLayoutUnits(pixels: number, dpi: number): number {
  return Math.round((pixels * 96) / Math.max(dpi, 48));
}

export interface ScreenRow {
  device_id: string;
  id: number;
  w: number;
  h: number;
  dpi: number;
  primary: boolean;
  name: string;
}
export interface Placement {
  device_id: string;
  screen_id: number;
  x: number;
  y: number;
}
export interface LayoutTile {
  key: string;
  deviceId: string;
  screenId: number;
  name: string;
  primary: boolean;
  x: number;
  y: number;
  w: number;
  h: number;
  px: { w: number; h: number };
  scalePct: number;
}
export type Side = 'right' | 'left' | 'bottom' | 'top';
export type Align = 'start' | 'center' | 'end';
export interface Snap {
  x: number;
  y: number;
  attachedTo: string | null;
  side: Side | null;
  align: Align | null;
}
export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export function readScreens(v: unknown): ScreenRow[] {
  return arr(v).map((r) => {
    const o = obj(r);
    return { device_id: str(o.device_id), id: num(o.id), w: num(o.w), h: num(o.h), dpi: num(o.dpi, 96), primary: bool(o.primary), name: str(o.name) };
  });
}
export function readPlacements(v: unknown): Placement[] {
  return arr(v).map((r) => {
    const o = obj(r);
    return { device_id: str(o.device_id), screen_id: num(o.screen_id), x: num(o.x), y: num(o.y) };
  });
}

export function buildTiles(screens: ScreenRow[], placements: Placement[]): LayoutTile[] {
  const tiles: LayoutTile[] = [];
  for (const s of screens) {
    const w = toLayoutUnits(s.w, s.dpi);
    const h = toLayoutUnits(s.h, s.dpi);
    const p = placements.find((q) => q.device_id === s.device_id && q.screen_id === s.id);
    const prev = tiles[tiles.length - 1];
    tiles.push({
      key: `${s.device_id}#${s.id}`,
      deviceId: s.device_id,
      screenId: s.id,
      name: s.name,
      primary: s.primary,
      x: p ? p.x : prev ? prev.x + prev.w : 0,
      y: p ? p.y : 0,
      w,
      h,
      px: { w: s.w, h: s.h },
      scalePct: Math.round((s.dpi / 96) * 100),
    });
  }
  return tiles;
}

export function tilesToPlacements(tiles: LayoutTile[]): Placement[] {
  return tiles.map((t) => ({ device_id: t.deviceId, screen_id: t.screenId, x: Math.round(t.x), y: Math.round(t.y) }));
}

export function rectsOverlap(a: Rect, b: Rect): boolean {
  return a.x < b.x + b.w && a.x + a.w > b.x && a.y < b.y + b.h && a.y + a.h > b.y;
}

export const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi);

function aligned(value: number, s: number, l: number, w: number, radius: number): [number, Align | null] {
  const points: [number, Align][] = [
    [s, 'start'],
    [s + (l - w) / 2, 'center'],
    [s + l - w, 'end'],
  ];
  let best: [number, Align | null] = [value, null];
  let bestDist = Infinity;
  for (const [p, name] of points) {
    const d = Math.abs(p - value);
    if (d <= radius && d < bestDist) {
      best = [p, name];
      bestDist = d;
    }
  }
  return best;
}

/** Puts the moved tile flush against the nearest free side of another tile. */
export function snapTile(tile: Rect, pos: { x: number; y: number }, others: LayoutTile[], radius: number): Snap {
  if (others.length === 0) return { x: pos.x, y: pos.y, attachedTo: null, side: null, align: null };
  let best: Snap | null = null;
  let bestDist = Infinity;
  for (const a of others) {
    const o = Math.max(40, 0.2 * Math.min(tile.w, tile.h, a.w, a.h));
    const y = clamp(pos.y, a.y - tile.h + o, a.y + a.h - o);
    const x = clamp(pos.x, a.x - tile.w + o, a.x + a.w - o);
    const candidates: [Side, number, number, 'x' | 'y'][] = [
      ['right', a.x + a.w, y, 'y'],
      ['left', a.x - tile.w, y, 'y'],
      ['bottom', x, a.y + a.h, 'x'],
      ['top', x, a.y - tile.h, 'x'],
    ];
    for (const [side, cx0, cy0, axis] of candidates) {
      let cx = cx0;
      let cy = cy0;
      let align: Align | null;
      if (axis === 'y') [cy, align] = aligned(cy, a.y, a.h, tile.h, radius);
      else [cx, align] = aligned(cx, a.x, a.w, tile.w, radius);
      const rect = { x: cx, y: cy, w: tile.w, h: tile.h };
      if (others.some((b) => rectsOverlap(rect, b))) continue;
      const d = Math.hypot(cx - pos.x, cy - pos.y);
      if (d < bestDist) {
        bestDist = d;
        best = { x: cx, y: cy, attachedTo: a.key, side, align };
      }
    }
  }
  return best ?? { x: pos.x, y: pos.y, attachedTo: null, side: null, align: null };
}

export function alignRadius(scale: number): number {
  return Math.max(18, 6 / scale);
}

export interface View {
  scale: number;
  ox: number;
  oy: number;
}

export function viewTransform(tiles: Rect[], width: number, height: number): View {
  if (tiles.length === 0) return { scale: 1, ox: 0, oy: 0 };
  const minX = Math.min(...tiles.map((t) => t.x));
  const minY = Math.min(...tiles.map((t) => t.y));
  const maxX = Math.max(...tiles.map((t) => t.x + t.w));
  const maxY = Math.max(...tiles.map((t) => t.y + t.h));
  const big = Math.max(...tiles.map((t) => Math.max(t.w, t.h)));
  const mx = 0.1 * big;
  const my = 0.22 * big;
  const sw = maxX - minX + 2 * mx;
  const sh = maxY - minY + 2 * my;
  const scale = Math.min(width / sw, height / sh);
  return { scale, ox: minX - mx - (width / scale - sw) / 2, oy: minY - my - (height / scale - sh) / 2 };
}

/** Where the moved tile meets the one it snapped to, in layout units. */
export function guideLine(snap: Snap, moved: Rect, target: Rect): { x1: number; y1: number; x2: number; y2: number } | null {
  if (!snap.side) return null;
  if (snap.side === 'left' || snap.side === 'right') {
    const x = snap.side === 'right' ? target.x + target.w : target.x;
    return { x1: x, x2: x, y1: Math.max(snap.y, target.y), y2: Math.min(snap.y + moved.h, target.y + target.h) };
  }
  const y = snap.side === 'bottom' ? target.y + target.h : target.y;
  return { y1: y, y2: y, x1: Math.max(snap.x, target.x), x2: Math.min(snap.x + moved.w, target.x + target.w) };
}

function box(tiles: Rect[]): Rect {
  const x = Math.min(...tiles.map((t) => t.x));
  const y = Math.min(...tiles.map((t) => t.y));
  return { x, y, w: Math.max(...tiles.map((t) => t.x + t.w)) - x, h: Math.max(...tiles.map((t) => t.y + t.h)) - y };
}

/** The tile the laptop is arranged around: the primary screen of the other device, else its first. */
export function anchorTile(tiles: LayoutTile[], laptopId: string): LayoutTile | null {
  const pc = tiles.filter((t) => t.deviceId !== laptopId);
  return pc.find((t) => t.primary) ?? pc[0] ?? null;
}

export function sideOfDevice(tiles: LayoutTile[], laptopId: string, anchor: Rect): Side | null {
  const own = tiles.filter((t) => t.deviceId === laptopId);
  if (own.length === 0) return null;
  const b = box(own);
  if (Math.abs(b.x - (anchor.x + anchor.w)) < 2) return 'right';
  if (Math.abs(b.x + b.w - anchor.x) < 2) return 'left';
  if (Math.abs(b.y - (anchor.y + anchor.h)) < 2) return 'bottom';
  if (Math.abs(b.y + b.h - anchor.y) < 2) return 'top';
  return null;
}

/**
 * Moves all the laptop's tiles together, centred against the anchor's side. Where that place
 * overlaps another of the PC's screens, the tiles move further out along the side until free.
 */
export function arrangeDeviceBeside(tiles: LayoutTile[], laptopId: string, anchor: Rect, side: Side): LayoutTile[] {
  const own = tiles.filter((t) => t.deviceId === laptopId);
  if (own.length === 0) return tiles;
  const b = box(own);
  let tx: number;
  let ty: number;
  if (side === 'right' || side === 'left') {
    tx = side === 'right' ? anchor.x + anchor.w : anchor.x - b.w;
    ty = anchor.y + (anchor.h - b.h) / 2;
  } else {
    tx = anchor.x + (anchor.w - b.w) / 2;
    ty = side === 'bottom' ? anchor.y + anchor.h : anchor.y - b.h;
  }
  let dx = Math.round(tx - b.x);
  let dy = Math.round(ty - b.y);
  const rest = tiles.filter((t) => t.deviceId !== laptopId);
  // Each step clears at least one overlapping pair and never moves back, so this ends.
  for (let guard = 0; guard <= own.length * rest.length; guard++) {
    let step = 0;
    for (const t of own) {
      const moved = { x: t.x + dx, y: t.y + dy, w: t.w, h: t.h };
      for (const r of rest) {
        if (!rectsOverlap(moved, r)) continue;
        const need =
          side === 'right' ? r.x + r.w - moved.x : side === 'left' ? moved.x + moved.w - r.x : side === 'bottom' ? r.y + r.h - moved.y : moved.y + moved.h - r.y;
        step = Math.max(step, need);
      }
    }
    if (step <= 0) break;
    if (side === 'right') dx += step;
    else if (side === 'left') dx -= step;
    else if (side === 'bottom') dy += step;
    else dy -= step;
  }
  return tiles.map((t) => (t.deviceId === laptopId ? { ...t, x: t.x + dx, y: t.y + dy } : t));
}

export interface DeviceInfo {
  thisId: string;
  names: Record<string, string>;
  laptopId: string | null;
}

/** Names of this device, the paired peers and the connected one; and which device is the laptop. */
export function deviceInfo(state: unknown): DeviceInfo {
  const s = obj(state);
  const device = obj(s.device);
  const thisId = str(device.id);
  const names: Record<string, string> = {};
  if (thisId) names[thisId] = str(device.name);
  const peers = arr(s.peers).map(obj);
  for (const p of peers) if (str(p.id)) names[str(p.id)] = str(p.name);
  const peer = obj(obj(s.connection).peer);
  if (str(peer.id)) names[str(peer.id)] = str(peer.name);
  let laptopId: string | null = null;
  if (thisId && bool(device.stream_source) && !bool(device.input_source, true)) laptopId = thisId;
  else if (str(peer.id)) laptopId = str(peer.id);
  else if (peers[0] && str(peers[0].id)) laptopId = str(peers[0].id);
  return { thisId, names, laptopId };
}
