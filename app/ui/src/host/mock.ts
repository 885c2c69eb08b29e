import { defaultConfig } from '../store/defaults';
import type { Transport, Unsubscribe } from './host';

// Sample data for working on the pages in an ordinary browser; not what the app ships with.

function feature(state: string, detail: string | null = null, enabled = true) {
  return { enabled, state, detail };
}

export function sampleState(): Record<string, unknown> {
  const audio = { muted: false, level: 0.42, latency_ms: 18, codec: 'pcm', buffer_ms: 20, device_name: 'Headset', device_missing: false };
  return {
    device: { id: 'pc-1', name: 'Schreibtisch-PC', version: '0.2.1', os: 'Windows 11', input_source: true, headset_sink: true, stream_source: false, onboarding_done: true, addresses: ['192.168.178.20:47820'] },
    connection: {
      state: 'connected',
      peer: { id: 'laptop-1', name: 'Laptop', online: true, fingerprint_short: 'a1b2-c3d4', last_ip: '192.168.178.31' },
      rtt_us: 1234, clock_offset_us: 0, link: 'wired', since_unix_ms: Date.now() - 3 * 3600_000,
      error: null, version_mismatch: false, peer_version: '0.2.1', peer_logon_screen: false,
    },
    peers: [{ id: 'laptop-1', name: 'Laptop', online: true, fingerprint_short: 'a1b2-c3d4', last_ip: '192.168.178.31' }],
    discovered: [],
    pairing: null,
    features: {
      input: feature('live'),
      clipboard: feature('ready'),
      laptop_audio: { ...feature('live', 'PCM · 18 ms'), ...audio },
      mic: { ...feature('unavailable'), ...audio, level: 0 },
      camera: { ...feature('off', null, false), muted: false, device_name: null, app: null, resolution: null, fps: null },
      focus: { ...feature('ready', null, false), unavailable_reason: null, phase: 'off', mode: 'full', width: 0, height: 0, fps: 0, bitrate_kbps: 0, codec: '', encoder: '', stats: null },
    },
    screens: {
      screens: [
        { device_id: 'pc-1', id: 1, x: 0, y: 0, w: 2560, h: 1440, dpi: 144, primary: true, name: 'DELL U2723QE' },
        { device_id: 'laptop-1', id: 1, x: 0, y: 0, w: 1920, h: 1200, dpi: 144, primary: true, name: 'Integriert' },
      ],
      placements: [
        { device_id: 'pc-1', screen_id: 1, x: 0, y: 0 },
        { device_id: 'laptop-1', screen_id: 1, x: 1707, y: 80 },
      ],
      revision: 1,
    },
    location: 'local',
    cursor_locked: false,
    warnings: [],
    transfers: [
      { id: 3, direction: 'send', name: 'Präsentation.pptx', files: 1, total_bytes: 48_200_000, done_bytes: 21_700_000, status: 'running', path: '', started_unix_ms: Date.now() - 20_000 },
      { id: 2, direction: 'receive', name: 'Fotos', files: 12, total_bytes: 86_000_000, done_bytes: 86_000_000, status: 'done', path: 'C:\\Users\\demo\\Downloads\\Corvane\\Fotos', started_unix_ms: Date.now() - 3_600_000 },
      { id: 1, direction: 'send', name: 'bericht.pdf', files: 1, total_bytes: 1_200_000, done_bytes: 300_000, status: 'failed', path: '', started_unix_ms: Date.now() - 86_400_000 },
    ],
    update: { current: '0.2.1', available: null, checking: false, url: null, error: null, last_checked_unix_ms: 0, installer_available: false, partner_remote: true, partner_updating: null, updating_from_partner: false },
    metrics: { rtt_history_us: [1100, 1300, 1250, 1400, 1234], input_latency_p50_us: 900, input_latency_p95_us: 2100, input_latency_max_us: 4800, audio_buffer_fill_ms: 20, audio_drift_ppm: 0, audio_loss_pct: 0, agent_cpu_pct: 1.2, agent_rss_mb: 48 },
    paused: false,
    teams_running: false,
    config_revision: 1,
  };
}

const FEATURE_KEYS: Record<string, string> = {
  input: 'input', laptop_audio: 'laptop_audio', mic: 'mic', clipboard: 'clipboard', focus: 'focus', camera: 'camera',
};

export function mockTransport(): Transport {
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  let state = sampleState();
  let config: Record<string, unknown> = { ...defaultConfig(), device: { ...(defaultConfig().device as object), name: 'Schreibtisch-PC', onboarding_done: true } };
  const emit = (name: string, payload: unknown) => {
    for (const cb of listeners.get(name) ?? []) cb(payload);
  };
  const push = () => setTimeout(() => emit('agent://state', state), 30);

  const agent = (req: unknown): unknown => {
    const r = (req ?? {}) as Record<string, unknown>;
    switch (r.type) {
      case 'get_state':
        return state;
      case 'get_config':
        return structuredClone(config);
      case 'set_config':
        config = structuredClone(r.config as Record<string, unknown>);
        state = { ...state, config_revision: (state.config_revision as number) + 1 };
        push();
        return structuredClone(config);
      case 'set_feature': {
        const key = FEATURE_KEYS[String(r.feature)];
        if (key) {
          const features = { ...(state.features as Record<string, Record<string, unknown>>) };
          const f = { ...features[key]! };
          f.enabled = r.enabled === true;
          if (f.state !== 'unavailable') f.state = f.enabled ? 'live' : 'off';
          features[key] = f;
          state = { ...state, features };
          push();
        }
        return { ok: true };
      }
      case 'ping':
        return { pong: true };
      case 'list_audio_devices':
        setTimeout(
          () =>
            emit('agent://event', {
              kind: 'audio_devices',
              render: [
                { id: 'hs', name: 'Headset', is_default: true, is_default_communications: true, is_virtual: false },
                { id: 'spk', name: 'Lautsprecher', is_default: false, is_default_communications: false, is_virtual: false },
              ],
              capture: [{ id: 'hs-mic', name: 'Headset-Mikrofon', is_default: true, is_default_communications: true, is_virtual: false }],
            }),
          30,
        );
        return { ok: true };
      case 'fetch_peer_logs':
        setTimeout(
          () =>
            emit('agent://event', {
              kind: 'peer_logs',
              peer: 'Laptop',
              folder: '/tmp/corvane/peer-logs',
              files: [
                { name: 'agent.log', size: 18_400, truncated: false },
                { name: 'agent.log.1', size: 2_400_000, truncated: true },
              ],
              error: null,
            }),
          60,
        );
        return { ok: true };
      case 'get_peer_log':
        return {
          name: String(r.name),
          content: '2026-12-17 09:12:01 INFO session: connected\n2026-12-17 09:12:04 WARN audio: buffer low\n2026-12-17 09:13:40 ERROR focus: encoder lost\n',
          truncated: false,
          size: 120,
        };
      case 'list_cameras':
        return { cameras: [{ id: 'cam-1', name: 'Integrierte Webcam' }] };
      case 'start_pairing':
        state = { ...state, pairing: { code: '482913', seconds_left: 118 } };
        push();
        return { ok: true };
      case 'cancel_pairing':
        state = { ...state, pairing: null };
        push();
        return { ok: true };
      default:
        return { ok: true };
    }
  };

  return {
    kind: 'mock',
    label: () => null,
    async call(cmd, args) {
      await new Promise((r) => setTimeout(r, 20));
      switch (cmd) {
        case 'agent_request':
          return agent(args?.req);
        case 'app_info':
          return { version: '0.2.1', mica: false, start_hidden: false };
        case 'connection_state':
          return { connected: true };
        case 'window_is_maximized':
          return false;
        case 'dialog_pick_files':
          return [];
        default:
          return null;
      }
    },
    listen(name, cb) {
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      set.add(cb);
      const off: Unsubscribe = () => set!.delete(cb);
      return Promise.resolve(off);
    },
  };
}
