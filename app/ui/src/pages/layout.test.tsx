import { act, fireEvent, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { agentConfig, loadedPage, sent } from '../test/pages';
import { ScreensPage } from './ScreensPage';
import {
  anchorTile,
  arrangeDeviceBeside,
  buildTiles,
  deviceInfo,
  rectsOverlap,
  sideOfDevice,
  snapTile,
  tilesToPlacements,
  toLayoutUnits,
  viewTransform,
  type LayoutTile,
  type ScreenRow,
} from './layout';

const scr = (device_id: string, id: number, w: number, h: number, dpi = 96, primary = false, name = `S${id}`): ScreenRow => ({ device_id, id, w, h, dpi, primary, name });
const tile = (key: string, x: number, y: number, w: number, h: number, primary = false): LayoutTile => {
  const [deviceId, id] = key.split('#');
  return { key, deviceId: deviceId!, screenId: Number(id), name: key, primary, x, y, w, h, px: { w, h }, scalePct: 100 };
};

describe('layout units and tiles', () => {
  it.each([
    [2560, 144, 1707],
    [1440, 144, 960],
    [1920, 96, 1920],
    [1000, 20, 2000],
    [1000, 48, 2000],
  ])('%i px at %i DPI is %i units', (px, dpi, units) => {
    expect(toLayoutUnits(px, dpi)).toBe(units);
  });

  it('builds tiles from placements and lines unplaced screens up in list order', () => {
    const tiles = buildTiles(
      [scr('pc', 1, 2560, 1440, 144, true), scr('pc', 2, 1920, 1080), scr('lap', 1, 1280, 800), scr('lap', 2, 1000, 1000)],
      [
        { device_id: 'pc', screen_id: 2, x: -1920, y: 100 },
        { device_id: 'lap', screen_id: 9, x: 5, y: 5 },
        { device_id: 'other', screen_id: 1, x: 7, y: 7 },
      ],
    );
    expect(tiles.map((t) => [t.key, t.x, t.y, t.w, t.h, t.scalePct])).toEqual([
      ['pc#1', 0, 0, 1707, 960, 150],
      ['pc#2', -1920, 100, 1920, 1080, 100],
      ['lap#1', 0, 0, 1280, 800, 100],
      ['lap#2', 1280, 0, 1000, 1000, 100],
    ]);
    expect(tiles[0]!.px).toEqual({ w: 2560, h: 1440 });
    expect(tilesToPlacements([{ ...tiles[0]!, x: 10.4, y: -3.6 }])).toEqual([{ device_id: 'pc', screen_id: 1, x: 10, y: -4 }]);
  });

  it('tiles that only touch do not overlap', () => {
    expect(rectsOverlap({ x: 0, y: 0, w: 10, h: 10 }, { x: 10, y: 0, w: 10, h: 10 })).toBe(false);
    expect(rectsOverlap({ x: 0, y: 0, w: 10, h: 10 }, { x: 9, y: 9, w: 10, h: 10 })).toBe(true);
  });
});

describe('snapTile', () => {
  const pc = tile('pc#1', 0, 0, 1920, 1080);
  const moved = { x: 3000, y: 0, w: 1920, h: 1080 };
  it.each([
    ['slides along the right edge until 216 units stay shared', moved, { x: 2000, y: 900 }, [pc], { x: 1920, y: 864, attachedTo: 'pc#1', side: 'right', align: null }],
    ['the same above the edge', moved, { x: 2000, y: -950 }, [pc], { x: 1920, y: -864, attachedTo: 'pc#1', side: 'right', align: null }],
    ['locks onto the end near it', { x: 0, y: 0, w: 1280, h: 800 }, { x: 1950, y: 270 }, [pc], { x: 1920, y: 280, attachedTo: 'pc#1', side: 'right', align: 'end' }],
    ['a tie of start and centre takes start', { x: 0, y: 0, w: 1000, h: 1040 }, { x: 1930, y: 10 }, [pc], { x: 1920, y: 0, attachedTo: 'pc#1', side: 'right', align: 'start' }],
    ['the radius is inclusive', { x: 0, y: 0, w: 1000, h: 500 }, { x: -1000, y: 18 }, [pc], { x: -1000, y: 0, attachedTo: 'pc#1', side: 'left', align: 'start' }],
    ['a drop onto the tile moves to the nearest side where it fits', { x: 0, y: 0, w: 1280, h: 800 }, { x: 100, y: 50 }, [pc], { x: 100, y: -800, attachedTo: 'pc#1', side: 'top', align: null }],
    ['a far drop still snaps against the nearest free side', { x: 0, y: 0, w: 1280, h: 800 }, { x: -20000, y: -9000 }, [pc], { x: -1280, y: -800 + 160, attachedTo: 'pc#1', side: 'left', align: null }],
    [
      'a blocked side gives way to the next nearest free one',
      { x: 0, y: 0, w: 1280, h: 800 },
      { x: 1930, y: 100 },
      [pc, tile('pc#2', 1920, 0, 1280, 1024)],
      { x: 1920, y: -800, attachedTo: 'pc#2', side: 'top', align: 'start' },
    ],
    ['with no other tile the position stays', moved, { x: 12.5, y: 7 }, [], { x: 12.5, y: 7, attachedTo: null, side: null, align: null }],
  ] as const)('%s', (_n, t, pos, others, expected) => {
    expect(snapTile(t, pos, others as unknown as LayoutTile[], 18)).toEqual(expected);
  });
});

describe('quick arrange', () => {
  const anchor = tile('pc#1', 0, 0, 1920, 1080, true);
  const laptop = [tile('lap#1', 5000, 5000, 1280, 800), tile('lap#2', 6280, 5000, 1000, 600)];
  it.each([
    ['right, centred', [anchor], 'right', [1920, 140]],
    ['left, centred', [anchor], 'left', [-2280, 140]],
    ['below, centred', [anchor], 'bottom', [-180, 1080]],
    ['right past the PC screen that stands there', [anchor, tile('pc#2', 1920, -200, 1280, 1024)], 'right', [3200, 140]],
    ['left past two PC screens in a row', [anchor, tile('pc#2', -1000, 500, 1000, 800), tile('pc#3', -2500, 0, 1500, 900)], 'left', [-4780, 140]],
    ['above past a PC screen', [anchor, tile('pc#2', 0, -700, 1920, 700)], 'top', [-180, -1500]],
  ] as const)('%s', (_n, pcTiles, side, [x, y]) => {
    const all = [...(pcTiles as unknown as LayoutTile[]), ...laptop];
    const out = arrangeDeviceBeside(all, 'lap', anchorTile(all, 'lap')!, side);
    const lap = out.filter((t) => t.deviceId === 'lap');
    expect([lap[0]!.x, lap[0]!.y]).toEqual([x, y]);
    expect(lap[1]!.x - lap[0]!.x).toBe(1280);
    for (const l of lap) for (const p of out.filter((t) => t.deviceId !== 'lap')) expect(rectsOverlap(l, p)).toBe(false);
    if (pcTiles.length === 1) expect(sideOfDevice(out, 'lap', anchor)).toBe(side);
  });

  it('names the side the laptop stands on', () => {
    expect(sideOfDevice([anchor, tile('lap#1', 1921, 300, 100, 100)], 'lap', anchor)).toBe('right');
    expect(sideOfDevice([anchor, tile('lap#1', -99, 300, 100, 100)], 'lap', anchor)).toBe('left');
    expect(sideOfDevice([anchor, tile('lap#1', 50, -101, 100, 100)], 'lap', anchor)).toBe('top');
    expect(sideOfDevice([anchor, tile('lap#1', 3000, 3000, 100, 100)], 'lap', anchor)).toBeNull();
  });

  it('takes the first PC screen when none is primary', () => {
    expect(anchorTile([tile('lap#1', 0, 0, 1, 1), tile('pc#3', 0, 0, 1, 1), tile('pc#1', 0, 0, 1, 1)], 'lap')!.key).toBe('pc#3');
  });
});

describe('deviceInfo', () => {
  it.each([
    ['the PC names the connected peer as laptop', { device: { id: 'pc', name: 'PC', input_source: true }, peers: [{ id: 'x', name: 'Alt' }], connection: { peer: { id: 'lap', name: 'Lap' } } }, 'lap'],
    ['a laptop names itself', { device: { id: 'lap', name: 'Lap', input_source: false, stream_source: true }, connection: { peer: { id: 'pc', name: 'PC' } } }, 'lap'],
    ['without a connection the first peer', { device: { id: 'pc', input_source: true }, peers: [{ id: 'p1', name: 'A' }, { id: 'p2' }] }, 'p1'],
    ['no peer at all', { device: { id: 'pc', input_source: true }, peers: [] }, null],
  ])('%s', (_n, state, laptop) => {
    expect(deviceInfo(state).laptopId).toBe(laptop);
  });

  it('lets the connected peer name win', () => {
    expect(deviceInfo({ device: { id: 'pc', name: 'PC' }, peers: [{ id: 'lap', name: 'Old' }], connection: { peer: { id: 'lap', name: 'New' } } }).names).toEqual({ pc: 'PC', lap: 'New' });
  });
});

// The PC's 1920 x 1080 screen with the laptop's 1280 x 800 flush right of it.
const screensState = (revision = 3, placements?: unknown[]) => ({
  device: { id: 'pc', name: 'PC', input_source: true, onboarding_done: true },
  connection: { state: 'connected', peer: { id: 'lap', name: 'Laptop' }, rtt_us: 1000 },
  peers: [{ id: 'lap', name: 'Laptop' }],
  screens: {
    screens: [scr('pc', 1, 1920, 1080, 96, true, 'DELL'), scr('lap', 1, 1920, 1200, 144, true, 'Built-in')],
    placements: placements ?? [
      { device_id: 'pc', screen_id: 1, x: 0, y: 0 },
      { device_id: 'lap', screen_id: 1, x: 1920, y: 140 },
    ],
    revision,
  },
});

function pointer(el: Element, type: 'pointerDown' | 'pointerMove' | 'pointerUp', x: number, y: number) {
  fireEvent[type](el, { clientX: x, clientY: y, button: 0, pointerId: 1 });
}

describe('ScreensPage', () => {
  const answer = (req: Record<string, any>) => (req.type === 'set_layout' ? { ok: true } : undefined);

  it('a drag to the PC left edge sends one layout with the laptop flush left; a click sends nothing', async () => {
    const { f } = await loadedPage(<ScreensPage />, { state: screensState(), answer });
    const lap = screen.getByRole('button', { name: 'Built-in von Laptop, 1920 × 1200 px · 150 %' });
    const v = viewTransform([{ x: 0, y: 0, w: 1920, h: 1080 }, { x: 1920, y: 140, w: 1280, h: 800 }], 640, 340);
    const px = (x: number, y: number) => [(x - v.ox) * v.scale, (y - v.oy) * v.scale] as const;
    pointer(lap, 'pointerDown', ...px(2000, 200));
    pointer(lap, 'pointerUp', ...px(2000, 200));
    expect(sent(f, 'set_layout')).toHaveLength(0);

    pointer(lap, 'pointerDown', ...px(2000, 200));
    pointer(lap, 'pointerMove', ...px(-1000, 150));
    pointer(lap, 'pointerMove', ...px(-1200, 212));
    expect(sent(f, 'set_layout')).toHaveLength(0);
    expect(document.querySelector('.layout-guide')).not.toBeNull();
    pointer(lap, 'pointerUp', ...px(-1200, 212));
    await act(async () => {});
    expect(sent(f, 'set_layout')).toEqual([
      { type: 'set_layout', placements: [{ device_id: 'pc', screen_id: 1, x: 0, y: 0 }, { device_id: 'lap', screen_id: 1, x: -1280, y: 140 }] },
    ]);
    expect(screen.getByRole('button', { name: 'Laptop: Links' })).toHaveAttribute('aria-pressed', 'true');
  });

  it('a press that wobbles by a few pixels is a click: the tile stays and nothing is sent', async () => {
    // Off every alignment point, so any movement along the PC's edge would move the tile.
    const placements = [{ device_id: 'pc', screen_id: 1, x: 0, y: 0 }, { device_id: 'lap', screen_id: 1, x: 1920, y: 70 }];
    const { f } = await loadedPage(<ScreensPage />, { state: screensState(2, placements), answer });
    const lap = screen.getByRole('button', { name: /^Built-in von Laptop/ });
    const v = viewTransform([{ x: 0, y: 0, w: 1920, h: 1080 }, { x: 1920, y: 70, w: 1280, h: 800 }], 640, 340);
    const [cx, cy] = [(2400 - v.ox) * v.scale, (400 - v.oy) * v.scale];
    for (const d of [1, 2, 3]) {
      pointer(lap, 'pointerDown', cx, cy);
      pointer(lap, 'pointerMove', cx, cy + d);
      pointer(lap, 'pointerUp', cx, cy + d);
    }
    await act(async () => {});
    expect(sent(f, 'set_layout')).toHaveLength(0);
    // Past the threshold the same gesture is a drag.
    pointer(lap, 'pointerDown', cx, cy);
    pointer(lap, 'pointerMove', cx, cy + 8);
    pointer(lap, 'pointerUp', cx, cy + 8);
    await act(async () => {});
    expect(sent(f, 'set_layout')).toHaveLength(1);
    expect(sent(f, 'set_layout')[0]!.placements[1].y).toBeGreaterThan(70);
  });

  it('arrow keys commit a press that moves the tile; one that snaps back to the same place sends nothing', async () => {
    const { f } = await loadedPage(<ScreensPage />, { state: screensState(), answer });
    const lap = screen.getByRole('button', { name: /^Built-in von Laptop/ });
    fireEvent.keyDown(lap, { key: 'ArrowLeft' });
    fireEvent.keyDown(lap, { key: 'ArrowDown', shiftKey: true });
    fireEvent.keyDown(lap, { key: 'a' });
    fireEvent.keyDown(lap, { key: 'ArrowLeft' });
    expect(sent(f, 'set_layout').map((r) => r.placements[1])).toEqual([{ device_id: 'lap', screen_id: 1, x: 1920, y: 240 }]);
  });

  it('quick arrange recentres, and a new revision shows the agent placements again', async () => {
    const { f, store } = await loadedPage(<ScreensPage />, { state: screensState(3, [{ device_id: 'pc', screen_id: 1, x: 0, y: 0 }, { device_id: 'lap', screen_id: 1, x: 1920, y: 0 }]), answer });
    const right = screen.getByRole('button', { name: 'Laptop: Rechts' });
    expect(right).toHaveAttribute('aria-pressed', 'true');
    fireEvent.click(right);
    expect(sent(f, 'set_layout').at(-1)!.placements[1]).toEqual({ device_id: 'lap', screen_id: 1, x: 1920, y: 140 });
    fireEvent.click(screen.getByRole('button', { name: 'Laptop: Oben' }));
    expect(screen.getByRole('button', { name: 'Laptop: Oben' })).toHaveAttribute('aria-pressed', 'true');
    act(() => store.setState({ state: { ...store.getState().state, screens: screensState(4).screens } }));
    expect(screen.getByRole('button', { name: 'Laptop: Rechts' })).toHaveAttribute('aria-pressed', 'true');
  });

  it('a refused layout shows the error toast', async () => {
    const { f, store } = await loadedPage(<ScreensPage />, { state: screensState(), answer: (r) => (r.type === 'set_layout' ? new Error('Layout ungültig') : undefined) });
    fireEvent.click(screen.getByRole('button', { name: 'Laptop: Unten' }));
    await act(async () => {});
    expect(sent(f, 'set_layout')).toHaveLength(1);
    expect(store.getState().toasts.map((t) => t.text)).toEqual(['Das hat nicht geklappt: Layout ungültig']);
  });

  it('without screens says so, and the options write the input section', async () => {
    const { store } = await loadedPage(<ScreensPage />, { config: agentConfig({ input: { require_modifier: 'bogus' } }) });
    expect(screen.getByText('Sobald beide Geräte verbunden sind, erscheinen hier ihre Bildschirme.')).toBeInTheDocument();
    expect(screen.getByRole('radio', { name: 'Immer' })).toHaveAttribute('aria-checked', 'true');
    fireEvent.click(screen.getByRole('radio', { name: 'Strg' }));
    fireEvent.click(screen.getByRole('switch', { name: 'Doppelt anstoßen' }));
    expect(store.getState().config!.input).toMatchObject({ require_modifier: 'ctrl', double_bump: true });
  });
});
