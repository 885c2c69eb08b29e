import { act, fireEvent, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { flush } from '../test/fakeHost';
import { sampleState } from '../test/harness';
import { agentConfig, loadedPage, sent } from '../test/pages';
import { DashboardPage } from './DashboardPage';
import { dashboardModel, focusCta, linkColour } from './dashboard';

const withFocus = (focus: Record<string, unknown>, conn = 'connected') =>
  sampleState({
    connection: { state: conn, peer: { name: 'Laptop' }, rtt_us: 1000 },
    features: { focus: { enabled: false, state: 'ready', detail: null, phase: 'off', unavailable_reason: null, ...focus } },
  });

describe('focusCta', () => {
  it.each([
    ['ready but not running starts', {}, 'connected', { disabled: false, hint: null, label: 'dash.focusStart' }],
    ['a degraded link starts too', {}, 'degraded', { disabled: false, hint: null, label: 'dash.focusStart' }],
    ['no link holds it back', {}, 'idle', { disabled: true, hint: { key: 'dash.focusNeedPeer' }, label: 'dash.focusStart' }],
    ['unavailable names the agent reason', { state: 'unavailable', unavailable_reason: 'Kein Monitor' }, 'connected', { disabled: true, hint: { text: 'Kein Monitor' }, label: 'dash.focusStart' }],
    ['unavailable without reason', { state: 'unavailable' }, 'connected', { disabled: true, hint: { key: 'common.unavailable' }, label: 'dash.focusStart' }],
    ['streaming with the flag off can be stopped', { phase: 'streaming', state: 'live' }, 'connected', { disabled: false, hint: null, label: 'dash.focusStop' }],
    ['streaming without link can still be stopped', { phase: 'streaming', enabled: true }, 'reconnecting', { disabled: false, hint: { key: 'dash.focusNeedPeer' }, label: 'dash.focusStop' }],
    ['preparing is busy', { phase: 'preparing' }, 'connected', { disabled: true, hint: null, label: 'dash.focusStarting' }],
    ['stopping is busy', { phase: 'stopping' }, 'connected', { disabled: true, hint: null, label: 'dash.focusStopping' }],
  ])('%s', (_n, focus, conn, expected) => {
    expect(focusCta(withFocus(focus, conn), 'full')).toMatchObject(expected);
  });
});

describe('dashboardModel', () => {
  it.each([
    ['wireless 10 ms is within 15', 'wireless', 10_000, false],
    ['wired 10 ms is above 3', 'wired', 10_000, true],
    ['unknown link counts as wired', 'unknown', 3_500, true],
    ['null never warns', 'wired', null, false],
  ])('%s', (_n, link, p95, warns) => {
    const s = sampleState({ connection: { state: 'connected', link, rtt_us: 1000 }, metrics: { input_latency_p95_us: p95 } });
    expect(dashboardModel(s).latencyWarning).toBe(warns);
  });

  it('paints a degraded link fair even with a tiny round trip', () => {
    expect(linkColour(sampleState({ connection: { state: 'degraded', rtt_us: 100 } }))).toBe('var(--vm-soft-spark)');
    expect(linkColour(sampleState({ connection: { state: 'connected', rtt_us: 100 } }))).toBe('var(--c-primary)');
    expect(linkColour(sampleState({ connection: { state: 'idle', rtt_us: 100 } }))).toBe('var(--c-border-strong)');
  });
});

const transfers = Array.from({ length: 7 }, (_, i) => ({ id: `t${i}`, name: `datei${i}.zip`, direction: i % 2 ? 'receive' : 'send', status: 'done' }));
const ok = (r: Record<string, any>) => (['set_focus', 'jump_to_other_device', 'set_cursor_lock'].includes(r.type) ? { ok: true } : undefined);

describe('DashboardPage', () => {
  it('without a partner shows the empty card leading to the settings and holds focus back', async () => {
    const { store } = await loadedPage(<DashboardPage />, { state: { peers: [], connection: { state: 'idle', peer: null } } });
    expect(screen.getByText('Verbinde zuerst ein Partnergerät.')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Fokusmodus starten' })).toBeDisabled();
    fireEvent.click(screen.getByRole('button', { name: 'Gerät koppeln' }));
    expect(store.getState().route).toBe('settings');
  });

  it('starts focus mode in the configured mode although the flag is off, and jumps and locks', async () => {
    const { f } = await loadedPage(<DashboardPage />, {
      config: agentConfig({ focus: { mode: 'split' } }),
      state: { peers: [{ id: 'lap', name: 'Laptop' }], transfers, cursor_locked: true, location: 'local' },
      answer: ok,
    });
    expect(screen.queryByText('Der Fokusmodus ist ausgeschaltet. Schalte ihn oben im Chip ein.')).toBeNull();
    expect(screen.getByText('Split')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Fokusmodus starten' }));
    fireEvent.click(screen.getByRole('button', { name: 'Zu Laptop wechseln' }));
    fireEvent.click(screen.getByRole('button', { name: 'Cursor freigeben' }));
    await act(async () => flush());
    expect(sent(f).filter((r) => ok(r))).toEqual([{ type: 'set_focus', mode: 'split' }, { type: 'jump_to_other_device' }, { type: 'set_cursor_lock', locked: false }]);
    const recent = screen.getByText('Letzte Übertragungen').closest('section')!;
    expect(within(recent).getAllByRole('listitem').map((li) => li.textContent)).toEqual(['datei0.zip Gesendet', 'datei1.zip Empfangen', 'datei2.zip Gesendet']);
  });

  it('stops a running focus mode and shows its stream', async () => {
    const { f } = await loadedPage(<DashboardPage />, {
      state: {
        peers: [{ id: 'lap', name: 'Laptop' }],
        features: { ...sampleState().features, focus: { enabled: false, state: 'live', phase: 'streaming', mode: 'full', width: 2560, height: 1440, fps: 60, codec: 'hevc' } },
      },
      answer: ok,
    });
    expect(screen.getByText('Vollbild · 2560×1440@60Hz · HEVC')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Fokusmodus beenden' }));
    await act(async () => flush());
    expect(sent(f, 'set_focus')).toEqual([{ type: 'set_focus', mode: 'off' }]);
  });

  it('on the laptop puts the partner left and this device right; no transfers hide the card', async () => {
    await loadedPage(<DashboardPage />, {
      state: {
        device: { name: 'Notebook', input_source: false, stream_source: true },
        peers: [{ id: 'pc', name: 'Tower' }],
        connection: { state: 'degraded', peer: { name: 'Tower' }, rtt_us: 1500, link: 'wireless' },
        transfers: [],
      },
    });
    const names = [...document.querySelectorAll('.pair-graphic__device')].map((d) => d.textContent);
    expect(names).toEqual(['TowerMaus, Tastatur & Headset', 'NotebookDieses Gerät']);
    expect(screen.getByText('Verbindung instabil')).toBeInTheDocument();
    expect(document.querySelector('.dot--warn')).not.toBeNull();
    expect(screen.getByRole('button', { name: 'Zu Tower wechseln' })).toBeEnabled();
    expect(screen.queryByText('Letzte Übertragungen')).toBeNull();
  });

  it('warns about input latency with the wired limit', async () => {
    await loadedPage(<DashboardPage />, { state: { peers: [{ id: 'lap', name: 'Laptop' }], connection: { state: 'connected', link: 'wired', rtt_us: 1000 }, metrics: { input_latency_p95_us: 4200 } } });
    expect(screen.getByText('Die Eingabe-Latenz (p95) liegt mit 4,2 ms über dem Richtwert von 3 ms. Prüfe Netzwerk und Auslastung.')).toBeInTheDocument();
  });
});
