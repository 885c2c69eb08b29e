import { afterEach, describe, expect, it, vi } from 'vitest';
import { hostFromTransport } from './host';
import { bridgeTransport, injectedHost, nativeTransport } from './channel';
import { flush } from '../test/fakeHost';

describe('the native backend', () => {
  afterEach(() => {
    delete (globalThis as { __corvane?: unknown }).__corvane;
  });

  it('speaks the message shape through the injected object', async () => {
    const posted: any[] = [];
    let toPage: (m: unknown) => void = () => {};
    (globalThis as any).__corvane = { label: 'flyout', post: (m: unknown) => posted.push(m), listen: (fn: (m: unknown) => void) => ((toPage = fn), () => {}) };
    const injected = injectedHost();
    expect(injected).not.toBeNull();
    const host = hostFromTransport(nativeTransport(injected!));
    expect(host.kind).toBe('native');
    expect(host.label()).toBe('flyout');

    const state = vi.fn();
    host.onState(state);
    const a = host.request({ type: 'ping' });
    const b = host.request({ type: 'get_state' });
    expect(posted).toEqual([
      { t: 'call', id: 1, cmd: 'agent_request', args: { req: { type: 'ping' } } },
      { t: 'call', id: 2, cmd: 'agent_request', args: { req: { type: 'get_state' } } },
    ]);
    // Replies come in any order and are matched by id; text messages are read too.
    toPage(JSON.stringify({ t: 'reply', id: 2, ok: false, error: 'timeout' }));
    toPage({ t: 'reply', id: 1, ok: true, data: { pong: true } });
    toPage({ t: 'reply', id: 1, ok: true, data: 'a second answer is ignored' });
    toPage('not json');
    toPage({ t: 'event', name: 'agent://state', payload: { paused: true } });
    await expect(a).resolves.toEqual({ pong: true });
    await expect(b).rejects.toThrow('timeout');
    expect(state).toHaveBeenCalledWith({ paused: true });

    const opened = host.openUrl('https://velmora.de');
    expect(posted.at(-1)).toEqual({ t: 'call', id: 3, cmd: 'open_url', args: { url: 'https://velmora.de' } });
    toPage({ t: 'reply', id: 3, ok: true, data: null });
    await opened;
  });
});

class FakeSocket {
  static OPEN = 1;
  static all: FakeSocket[] = [];
  readyState = 0;
  sent: string[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.all.push(this);
  }
  send(text: string) {
    this.sent.push(text);
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
}

describe('the bridge backend', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
    FakeSocket.all = [];
  });

  it('authorises with the token, holds calls until the socket is open, and fails those of a lost socket', async () => {
    vi.useFakeTimers();
    vi.stubGlobal('WebSocket', FakeSocket);
    const host = hostFromTransport(bridgeTransport('t/k+1', { protocol: 'http:', host: '127.0.0.1:4711' } as Location));
    const ws = FakeSocket.all[0]!;
    expect(ws.url).toBe('ws://127.0.0.1:4711/__corvane/ws?label=main&token=t%2Fk%2B1');
    const info = host.appInfo();
    expect(ws.sent).toEqual([]);
    ws.open();
    expect(JSON.parse(ws.sent[0]!)).toEqual({ t: 'call', id: 1, cmd: 'app_info', args: {} });
    ws.onmessage!({ data: JSON.stringify({ t: 'reply', id: 1, ok: true, data: { version: '0.2.1', mica: 'no', start_hidden: false } }) });
    await expect(info).resolves.toEqual({ version: '0.2.1', mica: false, start_hidden: false });

    const lost = host.request({ type: 'ping' });
    ws.onclose!();
    await expect(lost).rejects.toThrow('agent_offline');
    await vi.advanceTimersByTimeAsync(1000);
    expect(FakeSocket.all).toHaveLength(2);
    await flush();
  });
});
