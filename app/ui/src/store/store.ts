import { createStore, type StoreApi } from 'zustand/vanilla';
import { useStore } from 'zustand';
import { hostInterface, type AppInfo, type ConnectionPayload, type HostInterface } from '../host';
import { resolveLanguage, translate, type Lang, type Params } from '../i18n';
import { arr, bool, num, obj, objOrNull, str } from '../lib/safe';
import { defaultConfig } from './defaults';

export const ROUTES = ['dashboard', 'screens', 'audio', 'files', 'focus', 'hotkeys', 'settings', 'about'] as const;
export type Route = (typeof ROUTES)[number];

export type Config = Record<string, unknown>;
export type AppState = Record<string, unknown>;
export type ToastLevel = 'info' | 'success' | 'error';

export interface Toast {
  id: number;
  level: ToastLevel;
  text: string;
  actionLabel?: string;
  action?: () => void;
}

export interface StoreState {
  backendKind: HostInterface['kind'];
  appInfo: AppInfo | null;
  conn: ConnectionPayload;
  loaded: boolean;
  state: AppState | null;
  config: Config | null;
  route: Route;
  lang: Lang;
  audioDevices: { render: unknown[]; capture: unknown[] } | null;
  pairingResult: { ok: boolean; message: string; peerName: string; at: number } | null;
  partnerOffer: { version: string; size: number; from: string } | null;
  partnerReady: { path: string; version: string } | null;
  peerLogs: { peer: string; folder: string; files: unknown[]; error: string | null; at: number } | null;
  toasts: Toast[];
  dismissedWarnings: string[];

  init(): () => void;
  navigate(route: Route): void;
  send(req: unknown, options?: { silent?: boolean }): Promise<unknown>;
  updateConfig(mutator: (config: Config) => void): void;
  pushToast(toast: Omit<Toast, 'id'>): void;
  dismissToast(id: number): void;
  clearPartnerOffer(): void;
  clearPartnerReady(): void;
  dismissWarning(code: string): void;
  t(key: string, params?: Params): string;
}

/** The agent's answer to a whole-configuration write based on a configuration changed since. */
export const CONFIG_OUTDATED_PREFIX = 'Die Einstellungen wurden inzwischen geändert.';

export const WRITE_DELAY_MS = 140;
const MAX_OUTDATED_RETRIES = 3;

export function errorMessage(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  const m = objOrNull(error)?.message;
  return typeof m === 'string' ? m : String(error);
}

export function requestErrorText(lang: Lang, error: unknown): string {
  const message = errorMessage(error);
  if (message === 'agent_offline') return translate(lang, 'agent.errorOffline');
  if (message === 'timeout') return translate(lang, 'agent.errorTimeout');
  return translate(lang, 'agent.errorGeneric', { error: message });
}

function isOutdated(error: unknown): boolean {
  return errorMessage(error).startsWith(CONFIG_OUTDATED_PREFIX);
}

function revisionOf(state: unknown): number {
  return num(obj(state).config_revision);
}

function toastLifetime(t: Omit<Toast, 'id'>): number {
  if (t.action) return 9000;
  return t.level === 'error' ? 7000 : 4500;
}

export function createAppStore(host: HostInterface): StoreApi<StoreState> {
  let nextToastId = 1;
  let editCounter = 0;
  let writeTimer: ReturnType<typeof setTimeout> | null = null;

  // The configuration as the agent last gave it, with the state revision it belongs to (taken
  // from a state read before it, so it is never newer than the configuration), and the edits
  // made on top of it that the agent has not confirmed yet. The shown `config` is always the
  // base with those edits applied, so a reload or reconnect re-applies them instead of losing them.
  let base: Config | null = null;
  let baseRevision = 0;
  let edits: { n: number; mutator: (c: Config) => void }[] = [];
  let writing = false;
  let writeWanted = false;
  let outdatedRetries = 0;
  let loadSeq = 0;
  let loading = false;
  let refetching = false;

  const rebuild = (): Config => {
    const c = structuredClone(base ?? defaultConfig());
    for (const e of edits) {
      try {
        e.mutator(c);
      } catch (err) {
        console.error(err);
      }
    }
    return c;
  };

  const adoptBase = (config: Config, revision: number) => {
    base = config;
    baseRevision = revision;
    const c = rebuild();
    store.setState({ config: c, lang: resolveLanguage(obj(c.general).language) });
  };

  const quietReload = async (): Promise<boolean> => {
    // State first, then configuration: the agent answers in that order, so the revision
    // read is never newer than the configuration that follows.
    const s = host.request({ type: 'get_state' });
    const c = host.request({ type: 'get_config' });
    try {
      const [state, config] = await Promise.all([s, c]);
      if (!objOrNull(config)) return false;
      store.setState({ state: obj(state) });
      adoptBase(config as Config, revisionOf(state));
      return true;
    } catch {
      return false;
    }
  };

  const editWaits = () => edits.length > 0 || writing || writeTimer !== null || loading;

  const flush = () => {
    if (writing || base === null) {
      writeWanted = true;
      return;
    }
    const config = store.getState().config;
    if (!config) return;
    writeWanted = false;
    writing = true;
    const sentUpTo = editCounter;
    host.request({ type: 'set_config', config, config_revision: baseRevision }).then(
      (data) => {
        writing = false;
        outdatedRetries = 0;
        const reply = objOrNull(data);
        if (reply) {
          base = reply as Config;
          edits = edits.filter((e) => e.n > sentUpTo);
          const c = edits.length === 0 ? (reply as Config) : rebuild();
          store.setState({ config: c, lang: resolveLanguage(obj(c.general).language) });
        }
        if (writeWanted) flush();
        else maybeRefetch();
      },
      async (error) => {
        writing = false;
        if (isOutdated(error) && outdatedRetries < MAX_OUTDATED_RETRIES) {
          // Changed meanwhile from the tray, a chip or another window: take the agent's
          // configuration, put this page's edits on top and write once more.
          outdatedRetries += 1;
          writing = true;
          const ok = await quietReload();
          writing = false;
          if (ok) {
            flush();
            return;
          }
        }
        outdatedRetries = 0;
        const lang = store.getState().lang;
        store.getState().pushToast({ level: 'error', text: requestErrorText(lang, error) });
        if (writeWanted) flush();
      },
    );
  };

  const maybeRefetch = () => {
    const s = store.getState();
    if (refetching || base === null || editWaits() || !s.conn.connected) return;
    const revision = revisionOf(s.state);
    if (revision <= baseRevision) return;
    refetching = true;
    host.request({ type: 'get_config' }).then(
      (config) => {
        refetching = false;
        if (objOrNull(config) && revision > baseRevision) adoptBase(config as Config, revision);
        maybeRefetch();
      },
      () => {
        refetching = false;
      },
    );
  };

  const load = async () => {
    const seq = ++loadSeq;
    loading = true;
    const s = host.request({ type: 'get_state' });
    const c = host.request({ type: 'get_config' });
    let state: unknown;
    let config: unknown;
    try {
      [state, config] = await Promise.all([s, c]);
    } catch {
      if (seq === loadSeq) {
        loading = false;
        store.setState({ loaded: true });
      }
      return;
    }
    if (seq !== loadSeq) return;
    loading = false;
    if (!objOrNull(config)) {
      store.setState({ loaded: true });
      return;
    }
    base = config as Config;
    baseRevision = revisionOf(state);
    const merged = rebuild();
    store.setState({
      state: obj(state),
      config: merged,
      lang: resolveLanguage(obj(merged.general).language),
      loaded: true,
      conn: { connected: true },
    });
    if (edits.length > 0 || writeWanted) flush();
  };

  const onEvent = (raw: unknown) => {
    const e = obj(raw);
    const set = store.setState;
    const now = Date.now();
    switch (e.kind) {
      case 'audio_devices':
        set({ audioDevices: { render: arr(e.render), capture: arr(e.capture) } });
        break;
      case 'pairing_result':
        set({ pairingResult: { ok: bool(e.ok), message: str(e.message), peerName: str(e.peer_name), at: now } });
        break;
      case 'notification':
        store.getState().pushToast({ level: e.level === 'error' ? 'error' : 'info', text: str(e.text) });
        break;
      case 'partner_update_offered':
        set({ partnerOffer: { version: str(e.version), size: num(e.size), from: str(e.from) } });
        break;
      case 'partner_update_ready':
        set({ partnerReady: { path: str(e.path), version: str(e.version) }, partnerOffer: null });
        break;
      case 'peer_logs':
        set({
          peerLogs: {
            peer: str(e.peer),
            folder: str(e.folder),
            files: arr(e.files),
            error: typeof e.error === 'string' ? e.error : null,
            at: now,
          },
        });
        break;
      case 'diagnostics_exported': {
        const path = str(e.path);
        const t = store.getState().t;
        store.getState().pushToast({
          level: 'success',
          text: `${t('settings.exportDone')}: ${path}`,
          actionLabel: t('files.showInFolder'),
          action: () => {
            host.revealPath(path).catch(() => {});
          },
        });
        break;
      }
      default:
        break;
    }
  };

  const store = createStore<StoreState>()((set, get) => ({
    backendKind: host.kind,
    appInfo: null,
    conn: { connected: false },
    loaded: false,
    state: null,
    config: null,
    route: 'dashboard',
    lang: resolveLanguage('auto'),
    audioDevices: null,
    pairingResult: null,
    partnerOffer: null,
    partnerReady: null,
    peerLogs: null,
    toasts: [],
    dismissedWarnings: [],

    init() {
      // Counts what the host said about the link since the page asked for its current state.
      let linkNews = 0;
      const offs = [
        host.onState((payload) => {
          ++linkNews;
          const wasConnected = get().conn.connected;
          set({ state: obj(payload), conn: { connected: true } });
          if (!wasConnected && base === null && !loading) void load();
          else maybeRefetch();
        }),
        host.onEvent((payload) => {
          try {
            onEvent(payload);
          } catch (err) {
            console.error(err);
          }
        }),
        host.onConnection((payload) => {
          ++linkNews;
          const wasConnected = get().conn.connected;
          set({ conn: payload });
          if (payload.connected && !wasConnected) void load();
          if (!payload.connected) set({ loaded: true });
        }),
      ];
      // The host announces the link when it changes, which may have been before this page
      // listened (a failed agent start right at the app's start): ask for the current one. Newer
      // news wins; a connected link shows through the load below.
      const asked = linkNews;
      host.connectionState().then(
        (payload) => {
          if (payload && !payload.connected && linkNews === asked && !get().conn.connected) {
            set({ conn: payload, loaded: true });
          }
        },
        () => {},
      );
      host.appInfo().then(
        (info) => {
          set({ appInfo: info });
          document.documentElement.dataset.mica = info.mica ? '1' : '0';
        },
        () => {},
      );
      void load();
      return () => {
        for (const off of offs) off();
      };
    },

    navigate(route) {
      set({ route });
    },

    async send(req, options) {
      try {
        return await host.request(req);
      } catch (error) {
        if (!options?.silent) get().pushToast({ level: 'error', text: requestErrorText(get().lang, error) });
        return undefined;
      }
    },

    updateConfig(mutator) {
      const copy = structuredClone(get().config ?? rebuild());
      mutator(copy);
      editCounter += 1;
      edits.push({ n: editCounter, mutator });
      set({ config: copy, lang: resolveLanguage(obj(copy.general).language) });
      if (writeTimer !== null) clearTimeout(writeTimer);
      writeTimer = setTimeout(() => {
        writeTimer = null;
        flush();
      }, WRITE_DELAY_MS);
    },

    pushToast(toast) {
      const id = nextToastId++;
      set({ toasts: [...get().toasts.slice(-3), { ...toast, id }] });
      setTimeout(() => get().dismissToast(id), toastLifetime(toast));
    },

    dismissToast(id) {
      const toasts = get().toasts;
      if (toasts.some((t) => t.id === id)) set({ toasts: toasts.filter((t) => t.id !== id) });
    },

    clearPartnerOffer() {
      set({ partnerOffer: null });
    },
    clearPartnerReady() {
      set({ partnerReady: null });
    },
    dismissWarning(code) {
      set({ dismissedWarnings: [...get().dismissedWarnings, code] });
    },
    t(key, params) {
      return translate(get().lang, key, params);
    },
  }));
  return store;
}

let singleton: StoreApi<StoreState> | null = null;

export function appStore(): StoreApi<StoreState> {
  if (!singleton) singleton = createAppStore(hostInterface());
  return singleton;
}

/** For tests: replaces the page's store. */
export function setAppStore(s: StoreApi<StoreState> | null): void {
  singleton = s;
}

export function useApp<T>(selector: (s: StoreState) => T): T {
  return useStore(appStore(), selector);
}

/** The text function of the current language; re-renders when the language changes. */
export function useT(): (key: string, params?: Params) => string {
  const lang = useApp((s) => s.lang);
  return (key, params) => translate(lang, key, params);
}
