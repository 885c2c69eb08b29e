import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type PointerEvent } from 'react';
import { Laptop, Monitor } from 'lucide-react';
import { useApp, useT } from '../store/store';
import { Button } from '../components/ui';
import { obj } from '../lib/safe';
import {
  alignRadius,
  anchorTile,
  arrangeDeviceBeside,
  buildTiles,
  deviceInfo,
  guideLine,
  readPlacements,
  readScreens,
  sideOfDevice,
  snapTile,
  tilesToPlacements,
  viewTransform,
  type LayoutTile,
  type Placement,
  type ScreenRow,
  type Side,
  type Snap,
} from './layout';

interface Drag {
  key: string;
  x: number;
  y: number;
  snap: Snap;
  dx: number;
  dy: number;
  /** Where the pointer went down (CSS pixels), and whether it has since gone far enough to drag. */
  downX: number;
  downY: number;
  moving: boolean;
}

/** A pointer must travel this far (CSS pixels) before a press becomes a drag: a click that
 * wobbles by a pixel or two leaves the tile where it is. */
const DRAG_THRESHOLD_PX = 4;

export interface LayoutEditorProps {
  screens: ScreenRow[];
  placements: Placement[];
  thisDeviceId: string;
  deviceNames: Record<string, string>;
  laptopDeviceId: string | null;
  onCommit: (placements: Placement[]) => void;
  showQuick?: boolean;
  height?: number;
}

const QUICK_SIDES: [Side, string][] = [
  ['left', 'screens.sideLeft'],
  ['right', 'screens.sideRight'],
  ['top', 'screens.sideTop'],
  ['bottom', 'screens.sideBottom'],
];

function useCanvasSize(ref: React.RefObject<HTMLDivElement | null>, height: number) {
  const [size, setSize] = useState({ w: 640, h: height });
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver((entries) => {
      const r = entries[0]?.contentRect;
      if (r) setSize({ w: Math.max(200, r.width), h: Math.max(160, r.height) });
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, [ref]);
  return size;
}

export function LayoutEditor({ screens, placements, thisDeviceId, deviceNames, laptopDeviceId, onCommit, showQuick = true, height = 340 }: LayoutEditorProps) {
  const t = useT();
  const canvas = useRef<HTMLDivElement>(null);
  const size = useCanvasSize(canvas, height);
  const [tiles, setTiles] = useState<LayoutTile[]>(() => buildTiles(screens, placements));
  const [drag, setDrag] = useState<Drag | null>(null);

  useEffect(() => setTiles(buildTiles(screens, placements)), [screens, placements]);

  // From the committed tiles only, so the canvas does not rescale under a dragged tile.
  const view = useMemo(() => viewTransform(tiles, size.w, size.h), [tiles, size.w, size.h]);
  const radius = alignRadius(view.scale);
  const deviceOrder = [...new Set(tiles.map((x) => x.deviceId))];

  // An unchanged layout is not sent: the agent would store it again and raise its revision.
  const commit = (next: LayoutTile[]) => {
    const placements = tilesToPlacements(next);
    const same = tilesToPlacements(tiles).every((p, i) => p.x === placements[i]!.x && p.y === placements[i]!.y);
    if (same) return;
    setTiles(next);
    onCommit(placements);
  };

  const toLayout = (e: PointerEvent) => {
    const r = canvas.current!.getBoundingClientRect();
    return { x: (e.clientX - r.left) / view.scale + view.ox, y: (e.clientY - r.top) / view.scale + view.oy };
  };

  const onDown = (e: PointerEvent<HTMLDivElement>, tile: LayoutTile) => {
    if (e.button !== 0) return;
    e.currentTarget.setPointerCapture?.(e.pointerId);
    const p = toLayout(e);
    setDrag({
      key: tile.key,
      x: tile.x,
      y: tile.y,
      dx: p.x - tile.x,
      dy: p.y - tile.y,
      downX: e.clientX,
      downY: e.clientY,
      moving: false,
      snap: { x: tile.x, y: tile.y, attachedTo: null, side: null, align: null },
    });
  };
  const onMove = (e: PointerEvent<HTMLDivElement>, tile: LayoutTile) => {
    if (!drag || drag.key !== tile.key) return;
    if (!drag.moving && Math.hypot(e.clientX - drag.downX, e.clientY - drag.downY) < DRAG_THRESHOLD_PX) return;
    const p = toLayout(e);
    const raw = { x: p.x - drag.dx, y: p.y - drag.dy };
    const others = tiles.filter((x) => x.key !== tile.key);
    setDrag({ ...drag, ...raw, moving: true, snap: snapTile(tile, raw, others, radius) });
  };
  const onUp = (tile: LayoutTile) => {
    if (!drag || drag.key !== tile.key) return;
    const x = Math.round(drag.snap.x);
    const y = Math.round(drag.snap.y);
    const moved = drag.moving;
    setDrag(null);
    if (moved && x !== Math.round(tile.x) || y !== Math.round(tile.y)) commit(tiles.map((o) => (o.key === tile.key ? { ...o, x, y } : o)));
  };
  const onKey = (e: KeyboardEvent<HTMLDivElement>, tile: LayoutTile) => {
    const step = e.shiftKey ? 100 : 20;
    const d = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] }[e.key];
    if (!d) return;
    e.preventDefault();
    const others = tiles.filter((x) => x.key !== tile.key);
    const s = snapTile(tile, { x: tile.x + d[0]!, y: tile.y + d[1]! }, others, radius);
    commit(tiles.map((o) => (o.key === tile.key ? { ...o, x: Math.round(s.x), y: Math.round(s.y) } : o)));
  };

  const laptopName = (laptopDeviceId && deviceNames[laptopDeviceId]) || t('common.laptop');
  const anchor = laptopDeviceId ? anchorTile(tiles, laptopDeviceId) : null;
  const current = anchor && laptopDeviceId ? sideOfDevice(tiles, laptopDeviceId, anchor) : null;
  const dragged = drag ? tiles.find((x) => x.key === drag.key) : undefined;
  const target = drag?.snap.attachedTo ? tiles.find((x) => x.key === drag.snap.attachedTo) : undefined;
  const guide = drag && dragged && target ? guideLine(drag.snap, dragged, target) : null;
  const at = (x: number, y: number) => ({ left: (x - view.ox) * view.scale, top: (y - view.oy) * view.scale });

  return (
    <div className="layout-editor">
      <div className="layout-canvas" ref={canvas} style={{ height }} role="group" aria-label={t('screens.canvas')}>
        {tiles.map((tile) => {
          const moving = drag?.key === tile.key;
          const pos = moving ? at(drag.snap.x, drag.snap.y) : at(tile.x, tile.y);
          const w = tile.w * view.scale;
          const h = tile.h * view.scale;
          const small = w < 150 || h < 70;
          const isLaptop = tile.deviceId === laptopDeviceId;
          const device = deviceNames[tile.deviceId] || tile.deviceId;
          const Icon = isLaptop ? Laptop : Monitor;
          const info = t('screens.tileInfo', { w: tile.px.w, h: tile.px.h, scale: tile.scalePct });
          const cls = deviceOrder.indexOf(tile.deviceId) === 0 ? 'tile--a' : 'tile--b';
          return (
            <div
              key={tile.key}
              data-key={tile.key}
              className={`tile ${cls}${moving ? ' tile--drag' : ''}${small ? ' tile--small' : ''}`}
              style={{ ...pos, width: w, height: h }}
              tabIndex={0}
              role="button"
              aria-label={`${t('screens.tileOf', { screen: tile.name, device })}, ${info}`}
              onPointerDown={(e) => onDown(e, tile)}
              onPointerMove={(e) => onMove(e, tile)}
              onPointerUp={() => onUp(tile)}
              onPointerCancel={() => setDrag(null)}
              onKeyDown={(e) => onKey(e, tile)}
            >
              <Icon size={small ? 16 : 22} aria-hidden />
              <span className="tile__device">{device}</span>
              {small ? null : <span className="tile__name">{tile.name}</span>}
              {small ? null : (
                <span className="tile__info">
                  {tile.px.w} × {tile.px.h} · {tile.scalePct} %
                </span>
              )}
              {!small && tile.deviceId === thisDeviceId ? <span className="tile__tag">{t('common.thisDevice')}</span> : null}
            </div>
          );
        })}
        {guide ? (
          <div
            className="layout-guide"
            aria-hidden
            style={{
              ...at(guide.x1, guide.y1),
              width: Math.max(3, (guide.x2 - guide.x1) * view.scale),
              height: Math.max(3, (guide.y2 - guide.y1) * view.scale),
            }}
          />
        ) : null}
      </div>
      {showQuick && laptopDeviceId && anchor ? (
        <div className="layout-quick" role="group" aria-label={`${t('screens.quick')}: ${laptopName}`}>
          <span className="muted">{t('screens.quick')}</span>
          {QUICK_SIDES.map(([side, key]) => (
            <Button
              key={side}
              size="sm"
              variant={current === side ? 'primary' : 'secondary'}
              aria-pressed={current === side}
              aria-label={`${laptopName}: ${t(key)}`}
              onClick={() => commit(arrangeDeviceBeside(tiles, laptopDeviceId, anchor, side))}
            >
              {t(key)}
            </Button>
          ))}
        </div>
      ) : null}
    </div>
  );
}

/** The editor on the agent's screens; a commit shows at once and stays until the agent's layout changes. */
export function LiveLayoutEditor({ height }: { height?: number }) {
  const state = useApp((s) => s.state);
  const send = useApp((s) => s.send);
  const screensDto = obj(state?.screens);
  const revision = screensDto.revision;
  const [local, setLocal] = useState<Placement[] | null>(null);
  useEffect(() => setLocal(null), [revision]);
  const screens = useMemo(() => readScreens(screensDto.screens), [JSON.stringify(screensDto.screens)]);
  const agentPlacements = useMemo(() => readPlacements(screensDto.placements), [JSON.stringify(screensDto.placements)]);
  const info = useMemo(() => deviceInfo(state), [state]);
  if (!state) return null;
  return (
    <LayoutEditor
      screens={screens}
      placements={local ?? agentPlacements}
      thisDeviceId={info.thisId}
      deviceNames={info.names}
      laptopDeviceId={info.laptopId}
      height={height}
      onCommit={(p) => {
        setLocal(p);
        void send({ type: 'set_layout', placements: p });
      }}
    />
  );
}

