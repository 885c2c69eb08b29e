// The page's one way to its host: the desktop app's commands, dialogs, window operations and
// events behind plain promises. Three backends speak to it: the object a native shell injects,
// the loopback bridge's WebSocket, and a mock for design work in an ordinary browser.

export type Unsubscribe = () => void;

export interface ConnectionPayload {
  connected: boolean;
  reason?: string;
  starting?: boolean;
  start_failed?: boolean;
}

export interface AppInfo {
  version: string;
  mica: boolean;
  start_hidden: boolean;
}

export type FileDrop = { type: 'drop'; paths: string[] } | { type: 'enter' | 'over' | 'leave' };

export interface HostInterface {
  kind: 'native' | 'bridge' | 'mock';
  /** The window label the host reports ("main", "flyout", "osd"), or null. */
  label(): string | null;
  request(req: unknown): Promise<unknown>;
  onState(cb: (state: unknown) => void): Unsubscribe;
  onEvent(cb: (event: unknown) => void): Unsubscribe;
  onConnection(cb: (payload: ConnectionPayload) => void): Unsubscribe;
  /** The link state the host last announced, for a page that starts listening after it did. */
  connectionState(): Promise<ConnectionPayload | null>;
  appInfo(): Promise<AppInfo>;
  frontendReady(): Promise<void>;
  window: {
    minimize(): Promise<void>;
    toggleMaximize(): Promise<void>;
    close(): Promise<void>;
    isMaximized(): Promise<boolean>;
    onMaximizeChange(cb: (maximized: boolean) => void): Unsubscribe;
    startDrag(): Promise<void>;
  };
  pickFolder(): Promise<string | null>;
  pickFiles(): Promise<string[]>;
  pickInstaller(): Promise<string | null>;
  launchInstaller(path: string): Promise<void>;
  onFileDrop(cb: (drop: FileDrop) => void): Unsubscribe;
  openUrl(url: string): Promise<void>;
  openLogsFolder(): Promise<void>;
  revealPath(path: string): Promise<void>;
  setWindowTheme(theme: string): Promise<void>;
  openMain(): Promise<void>;
  hideFlyout(): Promise<void>;
  onOsd(cb: (icon: string, text: string) => void): Unsubscribe;
  onFlyoutOpened(cb: () => void): Unsubscribe;
}

/** What a backend has to provide: calls by command name and event listeners by event name. */
export interface Transport {
  kind: HostInterface['kind'];
  label(): string | null;
  call(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Resolves once the listener is in place, with the function that removes it. */
  listen(name: string, cb: (payload: unknown) => void): Promise<Unsubscribe>;
}

/**
 * Hands back an unsubscribe at once. Called before the registration completed, it removes the
 * listener right after it is registered, so no callback runs after unsubscribing.
 */
export function subscribe(t: Transport, name: string, cb: (payload: unknown) => void): Unsubscribe {
  let gone = false;
  let remove: Unsubscribe | null = null;
  t.listen(name, (p) => {
    if (!gone) cb(p);
  }).then(
    (off) => {
      if (gone) off();
      else remove = off;
    },
    () => {},
  );
  return () => {
    if (gone) return;
    gone = true;
    if (remove) remove();
  };
}

const OPENABLE = new Set(['http:', 'https:', 'mailto:', 'tel:']);

/** Only web, mail and telephone addresses are handed to the system's default handler. */
export function isOpenableUrl(url: unknown): url is string {
  if (typeof url !== 'string') return false;
  try {
    return OPENABLE.has(new URL(url).protocol);
  } catch {
    return false;
  }
}

function ignore(p: Promise<unknown>): Promise<void> {
  return p.then(
    () => undefined,
    () => undefined,
  );
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

function connectionPayload(p: unknown): ConnectionPayload {
  const o = p !== null && typeof p === 'object' ? (p as Record<string, unknown>) : {};
  return { ...o, connected: o.connected === true } as ConnectionPayload;
}

export function hostFromTransport(t: Transport): HostInterface {
  const on = (name: string, cb: (p: unknown) => void) => subscribe(t, name, cb);
  const host: HostInterface = {
    kind: t.kind,
    label: () => t.label(),
    request: (req) => t.call('agent_request', { req }),
    onState: (cb) => on('agent://state', cb),
    onEvent: (cb) => on('agent://event', cb),
    onConnection: (cb) => on('agent://connection', (p) => cb(connectionPayload(p))),
    connectionState: async () => {
      const r = await t.call('connection_state');
      return r !== null && typeof r === 'object' ? connectionPayload(r) : null;
    },
    appInfo: async () => {
      const r = (await t.call('app_info')) as Record<string, unknown> | null;
      return {
        version: text(r?.version),
        mica: r?.mica === true,
        start_hidden: r?.start_hidden === true,
      };
    },
    frontendReady: () => ignore(t.call('frontend_ready')),
    window: {
      minimize: () => ignore(t.call('window_minimize')),
      toggleMaximize: () => ignore(t.call('window_toggle_maximize')),
      close: () => ignore(t.call('window_close')),
      isMaximized: async () => (await t.call('window_is_maximized')) === true,
      onMaximizeChange: (cb) =>
        on('window://maximized', () => {
          host.window.isMaximized().then(cb, () => {});
        }),
      startDrag: () => ignore(t.call('window_start_drag')),
    },
    pickFolder: async () => {
      const r = await t.call('dialog_pick_folder');
      return typeof r === 'string' ? r : null;
    },
    pickFiles: async () => {
      const r = await t.call('dialog_pick_files');
      if (typeof r === 'string') return [r];
      return Array.isArray(r) ? r.filter((x): x is string => typeof x === 'string') : [];
    },
    pickInstaller: async () => {
      const r = await t.call('dialog_pick_installer');
      return typeof r === 'string' ? r : null;
    },
    launchInstaller: async (path) => {
      await t.call('launch_installer', { path });
    },
    onFileDrop: (cb) =>
      on('window://file-drop', (p) => {
        const o = p !== null && typeof p === 'object' ? (p as Record<string, unknown>) : {};
        if (o.type === 'drop') {
          const paths = Array.isArray(o.paths) ? o.paths.filter((x): x is string => typeof x === 'string') : [];
          cb({ type: 'drop', paths });
        } else if (o.type === 'enter' || o.type === 'over' || o.type === 'leave') {
          cb({ type: o.type });
        }
      }),
    openUrl: async (url) => {
      if (!isOpenableUrl(url)) throw new Error('unsupported address');
      await t.call('open_url', { url });
    },
    openLogsFolder: async () => {
      await t.call('open_logs_folder');
    },
    revealPath: async (path) => {
      await t.call('reveal_path', { path });
    },
    setWindowTheme: (theme) => ignore(t.call('set_window_theme', { theme })),
    openMain: () => ignore(t.call('open_main')),
    hideFlyout: () => ignore(t.call('hide_flyout')),
    onOsd: (cb) =>
      on('osd://show', (p) => {
        const o = p !== null && typeof p === 'object' ? (p as Record<string, unknown>) : {};
        cb(text(o.icon), text(o.text));
      }),
    onFlyoutOpened: (cb) => on('flyout://opened', () => cb()),
  };
  return host;
}
