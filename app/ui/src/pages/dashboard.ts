import { linkQuality, type Quality } from '../lib/format';
import { arr, bool, numOrNull, obj, str, strOrNull } from '../lib/safe';
import type { AppState } from '../store/store';

export function isConnected(state: AppState | null): boolean {
  const s = obj(obj(state).connection).state;
  return s === 'connected' || s === 'degraded';
}

export interface DashboardModel {
  connected: boolean;
  hasPartner: boolean;
  partnerName: string | null;
  remote: boolean;
  quality: Quality;
  recent: Record<string, unknown>[];
  latencyLimitMs: number;
  latencyWarning: boolean;
  p95Us: number | null;
  thisIsLaptop: boolean;
}

export function dashboardModel(state: AppState | null): DashboardModel {
  const s = obj(state);
  const connection = obj(s.connection);
  const device = obj(s.device);
  const peers = arr(s.peers).map(obj);
  const connected = isConnected(state);
  const partnerName = strOrNull(obj(connection.peer).name) ?? (peers[0] ? strOrNull(peers[0].name) : null);
  const latencyLimitMs = connection.link === 'wireless' ? 15 : 3;
  const p95Us = numOrNull(obj(s.metrics).input_latency_p95_us);
  return {
    connected,
    hasPartner: peers.length > 0,
    partnerName,
    remote: s.location === 'remote',
    quality: linkQuality(numOrNull(connection.rtt_us), connection.link),
    recent: arr(s.transfers).slice(0, 3).map(obj),
    latencyLimitMs,
    latencyWarning: connected && p95Us !== null && p95Us / 1000 > latencyLimitMs,
    p95Us,
    thisIsLaptop: bool(device.stream_source) && !bool(device.input_source, true),
  };
}

/** The link's colour: by quality while connected; an unstable link is fair whatever its round trip. */
export function linkColour(state: AppState | null): string {
  if (!isConnected(state)) return 'var(--c-border-strong)';
  if (obj(obj(state).connection).state === 'degraded') return 'var(--vm-soft-spark)';
  const q = dashboardModel(state).quality;
  return q === 'poor' ? 'var(--vm-powerline-red)' : q === 'fair' ? 'var(--vm-soft-spark)' : 'var(--c-primary)';
}

export interface FocusCta {
  active: boolean;
  busy: boolean;
  /** Text key or the agent's own text, and whether it is a key. */
  hint: { key: string } | { text: string } | null;
  disabled: boolean;
  label: string;
  mode: string;
}

/**
 * Focus mode's start button. The agent's `enabled` says whether focus mode runs, not whether
 * it may start, so only a missing link or an unavailable focus mode holds the start back; a
 * running focus mode can always be stopped.
 */
export function focusCta(state: AppState | null, configuredMode: unknown): FocusCta {
  const focus = obj(obj(obj(state).features).focus);
  const phase = focus.phase;
  const active = phase === 'streaming' || phase === 'preparing';
  const busy = phase === 'preparing' || phase === 'stopping';
  let hint: FocusCta['hint'] = null;
  if (focus.state === 'unavailable') {
    const reason = strOrNull(focus.unavailable_reason);
    hint = reason ? { text: reason } : { key: 'common.unavailable' };
  } else if (!isConnected(state)) hint = { key: 'dash.focusNeedPeer' };
  const label = phase === 'preparing' ? 'dash.focusStarting' : phase === 'stopping' ? 'dash.focusStopping' : active ? 'dash.focusStop' : 'dash.focusStart';
  const m = active ? str(focus.mode, str(configuredMode)) : str(configuredMode);
  const mode = m === 'split' ? 'dash.focusModeSplit' : m === 'window' ? 'dash.focusModeWindow' : 'dash.focusModeFull';
  return { active, busy, hint, disabled: busy || (hint !== null && !active), label, mode };
}
