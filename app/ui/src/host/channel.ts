import type { Transport, Unsubscribe } from './host';

// The message shape every host speaks: the page posts {"t":"call",id,cmd,args}; the host
// answers {"t":"reply",id,ok,data|error} once per call and sends {"t":"event",name,payload}.

export interface Wire {
  post(msg: unknown): void;
  /** fn for every message from the host; returns its removal. */
  listen(fn: (msg: unknown) => void): Unsubscribe;
}

export function channelTransport(kind: Transport['kind'], wire: Wire, label: () => string | null): Transport & {
  failPending(reason: string): void;
} {
  let nextId = 1;
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: Error) => void }>();
  const listeners = new Map<string, Set<(p: unknown) => void>>();

  wire.listen((raw) => {
    let msg: unknown = raw;
    if (typeof raw === 'string') {
      try {
        msg = JSON.parse(raw);
      } catch {
        return;
      }
    }
    if (msg === null || typeof msg !== 'object') return;
    const m = msg as Record<string, unknown>;
    if (m.t === 'reply' && typeof m.id === 'number') {
      const p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.ok === true) p.resolve(m.data === undefined ? null : m.data);
      else p.reject(new Error(typeof m.error === 'string' ? m.error : 'unknown error'));
    } else if (m.t === 'event' && typeof m.name === 'string') {
      for (const cb of [...(listeners.get(m.name) ?? [])]) {
        try {
          cb(m.payload);
        } catch (e) {
          console.error(e);
        }
      }
    }
  });

  return {
    kind,
    label,
    call(cmd, args) {
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        try {
          wire.post({ t: 'call', id, cmd, args: args ?? {} });
        } catch (e) {
          pending.delete(id);
          reject(e instanceof Error ? e : new Error(String(e)));
        }
      });
    },
    listen(name, cb) {
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      set.add(cb);
      return Promise.resolve(() => {
        set!.delete(cb);
      });
    },
    failPending(reason) {
      const all = [...pending.values()];
      pending.clear();
      for (const p of all) p.reject(new Error(reason));
    },
  };
}

export interface InjectedHost {
  label?: unknown;
  post(msg: unknown): void;
  listen(fn: (msg: unknown) => void): Unsubscribe;
}

/** The object a native shell injects before the page's scripts run. */
export function injectedHost(): InjectedHost | null {
  const h = (globalThis as { __corvane?: unknown }).__corvane;
  if (h && typeof h === 'object' && typeof (h as InjectedHost).post === 'function' &&
      typeof (h as InjectedHost).listen === 'function') {
    return h as InjectedHost;
  }
  return null;
}

export function nativeTransport(h: InjectedHost): Transport {
  return channelTransport('native', { post: (m) => h.post(m), listen: (fn) => h.listen(fn) }, () =>
    typeof h.label === 'string' ? h.label : null,
  );
}

/** The loopback bridge: the same messages over a WebSocket, authorised by the run's token. */
export function bridgeTransport(token: string, loc: Location = location): Transport {
  const fns = new Set<(m: unknown) => void>();
  let socket: WebSocket | null = null;
  let queue: string[] = [];
  // The bridge serves one socket per window, named by the surface the fragment shows.
  const hash = loc.hash ?? '';
  const label = /^#\/flyout(\/|\?|$)/.test(hash) ? 'flyout' : /^#\/osd(\/|\?|$)/.test(hash) ? 'osd' : 'main';
  const url = `${loc.protocol === 'https:' ? 'wss' : 'ws'}://${loc.host}/__corvane/ws?label=${label}&token=${encodeURIComponent(token)}`;
  const transport = channelTransport(
    'bridge',
    {
      post(msg) {
        const text = JSON.stringify(msg);
        if (socket && socket.readyState === WebSocket.OPEN) socket.send(text);
        else queue.push(text);
      },
      listen(fn) {
        fns.add(fn);
        return () => fns.delete(fn);
      },
    },
    () => null,
  );
  const open = () => {
    const ws = new WebSocket(url);
    socket = ws;
    ws.onopen = () => {
      const q = queue;
      queue = [];
      for (const m of q) ws.send(m);
    };
    ws.onmessage = (e) => {
      for (const fn of fns) fn(typeof e.data === 'string' ? e.data : '');
    };
    ws.onclose = () => {
      socket = null;
      queue = [];
      // Calls that went out on this socket get no reply any more.
      transport.failPending('agent_offline');
      setTimeout(open, 1000);
    };
  };
  open();
  return transport;
}
