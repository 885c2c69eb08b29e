import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeHost, flush } from '../test/fakeHost';
import { defaultConfig } from './defaults';
import { createAppStore, requestErrorText } from './store';

const OUTDATED = 'Die Einstellungen wurden inzwischen geändert. Bitte neu laden und erneut speichern.';

function agentConfig(): Record<string, any> {
  const c = defaultConfig() as Record<string, any>;
  c.device.name = 'PC';
  c.general.language = 'de';
  return c;
}

/** A store whose first load succeeds with revision `rev`. */
async function loaded(rev = 5, config = agentConfig()) {
  const f = fakeHost((cmd) => (cmd === 'app_info' ? { version: '0.2.1', mica: false, start_hidden: false } : undefined));
  const store = createAppStore(f.host);
  store.getState().init();
  await flush();
  f.take('get_state').resolve({ config_revision: rev, device: { name: 'PC' } });
  f.take('get_config').resolve(structuredClone(config));
  await flush();
  return { f, store };
}

function sentConfig(call: { args: Record<string, unknown> }) {
  return (call.args.req as { config: Record<string, any>; config_revision: number });
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('configuration writes', () => {
  it('sends one whole write 140 ms after the last of three edits, naming the revision it edited', async () => {
    const { f, store } = await loaded(5);
    const s = store.getState();
    s.updateConfig((c: any) => (c.general.theme = 'dark'));
    await vi.advanceTimersByTimeAsync(50);
    s.updateConfig((c: any) => (c.input.switch_delay_ms = 100));
    await vi.advanceTimersByTimeAsync(50);
    s.updateConfig((c: any) => (c.general.language = 'en'));
    expect(store.getState().lang).toBe('en');
    await vi.advanceTimersByTimeAsync(139);
    expect(f.requests('set_config')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    const writes = f.requests('set_config');
    expect(writes).toHaveLength(1);
    const req = sentConfig(writes[0]!);
    expect(req.config_revision).toBe(5);
    expect(req.config.general.theme).toBe('dark');
    expect(req.config.input.switch_delay_ms).toBe(100);
    expect(req.config.general.language).toBe('en');
    expect(req.config.device.name).toBe('PC');
  });

  it('writes one at a time: an edit made while a write is out waits for its reply and is kept', async () => {
    const { f, store } = await loaded(5);
    store.getState().updateConfig((c: any) => (c.general.theme = 'dark'));
    await vi.advanceTimersByTimeAsync(140);
    const first = f.take('set_config');
    store.getState().updateConfig((c: any) => (c.general.autostart = false));
    await vi.advanceTimersByTimeAsync(500);
    expect(f.requests('set_config')).toHaveLength(0);

    const reply = agentConfig();
    reply.general.theme = 'dark';
    first.resolve(reply);
    await flush();
    expect((store.getState().config as any).general.autostart).toBe(false);
    expect((store.getState().config as any).general.theme).toBe('dark');
    const second = f.take('set_config');
    expect(sentConfig(second).config.general.autostart).toBe(false);
    expect(sentConfig(second).config.general.theme).toBe('dark');

    const reply2 = structuredClone(reply);
    reply2.general.autostart = false;
    reply2.device.name = 'Corrected';
    second.resolve(reply2);
    await flush();
    expect((store.getState().config as any).device.name).toBe('Corrected');
  });

  it('meets an outdated refusal with one reload and one write carrying the edit, without a toast', async () => {
    const { f, store } = await loaded(5);
    store.getState().updateConfig((c: any) => (c.general.theme = 'dark'));
    await vi.advanceTimersByTimeAsync(140);
    f.take('set_config').reject(new Error(OUTDATED));
    await flush();

    // Meanwhile the tray muted the microphone.
    const fresh = agentConfig();
    fresh.audio.mic_to_laptop.mute = true;
    expect(f.requests('set_config')).toHaveLength(0);
    f.take('get_state').resolve({ config_revision: 9 });
    f.take('get_config').resolve(fresh);
    await flush();

    const writes = f.requests('set_config');
    expect(writes).toHaveLength(1);
    const req = sentConfig(writes[0]!);
    expect(req.config_revision).toBe(9);
    expect(req.config.general.theme).toBe('dark');
    expect(req.config.audio.mic_to_laptop.mute).toBe(true);
    expect(f.requests('get_config')).toHaveLength(0);
    expect(store.getState().toasts).toEqual([]);
  });

  it('shows a failed write and sends the kept copy with the next edit', async () => {
    const { f, store } = await loaded(5);
    store.getState().updateConfig((c: any) => (c.general.theme = 'dark'));
    await vi.advanceTimersByTimeAsync(140);
    f.take('set_config').reject(new Error('disk full'));
    await flush();
    expect(store.getState().toasts.map((t) => t.text)).toEqual(['Das hat nicht geklappt: disk full']);
    expect((store.getState().config as any).general.theme).toBe('dark');
    store.getState().updateConfig((c: any) => (c.general.autostart = false));
    await vi.advanceTimersByTimeAsync(140);
    const req = sentConfig(f.take('set_config'));
    expect(req.config.general.theme).toBe('dark');
    expect(req.config.general.autostart).toBe(false);
  });

  it('sends nothing before a configuration was loaded and applies earlier edits to the loaded one', async () => {
    const f = fakeHost((cmd) => (cmd === 'app_info' ? { version: '0.2.1', mica: false, start_hidden: false } : undefined));
    const store = createAppStore(f.host);
    store.getState().init();
    await flush();
    f.take('get_state').reject(new Error('agent_offline'));
    f.take('get_config').reject(new Error('agent_offline'));
    await flush();
    expect(store.getState().loaded).toBe(true);
    expect(store.getState().toasts).toEqual([]);

    store.getState().updateConfig((c: any) => (c.general.theme = 'dark'));
    const shown = store.getState().config as any;
    expect(shown.general.theme).toBe('dark');
    expect(shown.network.port).toBe(47820);
    await vi.advanceTimersByTimeAsync(1000);
    expect(f.requests('set_config')).toHaveLength(0);

    f.emit('agent://connection', { connected: true });
    await flush();
    const custom = agentConfig();
    custom.network.port = 50000;
    f.take('get_state').resolve({ config_revision: 3 });
    f.take('get_config').resolve(custom);
    await flush();
    const req = sentConfig(f.take('set_config'));
    expect(req.config.general.theme).toBe('dark');
    expect(req.config.network.port).toBe(50000);
    expect(req.config_revision).toBe(3);
  });

  it('applies an unsent edit again after a reconnect instead of dropping it', async () => {
    const { f, store } = await loaded(5);
    store.getState().updateConfig((c: any) => (c.general.theme = 'dark'));
    await vi.advanceTimersByTimeAsync(140);
    f.emit('agent://connection', { connected: false, reason: 'disconnected' });
    f.take('set_config').reject(new Error('agent_offline'));
    await flush();
    f.emit('agent://connection', { connected: true });
    await flush();
    const fresh = agentConfig();
    fresh.general.autostart = false;
    f.take('get_state').resolve({ config_revision: 7 });
    f.take('get_config').resolve(fresh);
    await flush();
    const cfg = store.getState().config as any;
    expect(cfg.general.theme).toBe('dark');
    expect(cfg.general.autostart).toBe(false);
    const req = sentConfig(f.take('set_config'));
    expect(req.config.general.theme).toBe('dark');
    expect(req.config_revision).toBe(7);
  });

  it('re-fetches quietly on a newer revision while no edit waits, and not while one does', async () => {
    const { f, store } = await loaded(5);
    f.emit('agent://state', { config_revision: 5 });
    await flush();
    expect(f.requests('get_config')).toHaveLength(0);

    f.emit('agent://state', { config_revision: 6 });
    await flush();
    const changed = agentConfig();
    changed.clipboard.send = false;
    f.take('get_config').resolve(changed);
    await flush();
    expect((store.getState().config as any).clipboard.send).toBe(false);

    store.getState().updateConfig((c: any) => (c.general.theme = 'dark'));
    f.emit('agent://state', { config_revision: 8 });
    await flush();
    expect(f.requests('get_config')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(140);
    expect(sentConfig(f.take('set_config')).config_revision).toBe(6);
  });

  it('a late reply never replaces a newer local edit', async () => {
    const { f, store } = await loaded(1);
    store.getState().updateConfig((c: any) => (c.general.theme = 'dark'));
    await vi.advanceTimersByTimeAsync(140);
    const first = f.take('set_config');
    store.getState().updateConfig((c: any) => (c.general.theme = 'light'));
    const reply = agentConfig();
    reply.general.theme = 'dark';
    first.resolve(reply);
    await flush();
    expect((store.getState().config as any).general.theme).toBe('light');
  });
});

describe('load and events', () => {
  it('takes state, configuration and language in one go and marks the link connected', async () => {
    const c = agentConfig();
    c.general.language = 'en';
    const { store } = await loaded(2, c);
    const s = store.getState();
    expect(s.loaded).toBe(true);
    expect(s.conn).toEqual({ connected: true });
    expect(s.lang).toBe('en');
    expect(document.documentElement.dataset.mica).toBe('0');
  });

  it('dispatches events and survives records of the wrong shape', async () => {
    const { f, store } = await loaded();
    for (const bad of [null, 42, 'x', {}, { kind: 'no_such_kind' }, { kind: 'pairing_result', ok: 'yes' }, { kind: 'peer_logs', files: 3 }, { kind: 'audio_devices' }]) {
      expect(() => f.emit('agent://event', bad)).not.toThrow();
    }
    expect(store.getState().pairingResult).toMatchObject({ ok: false, message: '', peerName: '' });
    expect(store.getState().peerLogs).toMatchObject({ files: [], error: null });

    f.emit('agent://event', { kind: 'notification', level: 'warning', text: 'Hinweis' });
    expect(store.getState().toasts.at(-1)).toMatchObject({ level: 'info', text: 'Hinweis' });
    f.emit('agent://event', { kind: 'partner_update_offered', version: '0.3.0', size: 1000, from: 'Laptop' });
    expect(store.getState().partnerOffer).toEqual({ version: '0.3.0', size: 1000, from: 'Laptop' });
    f.emit('agent://event', { kind: 'partner_update_ready', path: 'C:\\x.exe', version: '0.3.0' });
    expect(store.getState().partnerOffer).toBeNull();
    expect(store.getState().partnerReady).toEqual({ path: 'C:\\x.exe', version: '0.3.0' });
    f.emit('agent://event', { kind: 'diagnostics_exported', path: '/tmp/d.zip' });
    expect(store.getState().toasts.at(-1)).toMatchObject({ level: 'success', text: 'Diagnosepaket gespeichert: /tmp/d.zip', actionLabel: 'Im Ordner zeigen' });
  });

  it('a state push while disconnected loads only when no configuration was ever held', async () => {
    const { f, store } = await loaded();
    f.emit('agent://connection', { connected: false, reason: 'not_running', starting: true });
    expect(store.getState().conn).toEqual({ connected: false, reason: 'not_running', starting: true });
    f.emit('agent://state', { config_revision: 5 });
    await flush();
    expect(store.getState().conn.connected).toBe(true);
    expect(f.requests('get_config')).toHaveLength(0);
  });
});

describe('toasts and errors', () => {
  it('keeps four toasts at most and times them by kind', async () => {
    const { store } = await loaded();
    const s = store.getState();
    for (const text of ['a', 'b', 'c', 'd', 'e']) s.pushToast({ level: 'info', text });
    expect(store.getState().toasts.map((t) => t.text)).toEqual(['b', 'c', 'd', 'e']);
    store.getState().dismissToast(999);
    s.pushToast({ level: 'error', text: 'with action', actionLabel: 'x', action: () => {} });
    s.pushToast({ level: 'error', text: 'plain error' });
    await vi.advanceTimersByTimeAsync(4500);
    expect(store.getState().toasts.map((t) => t.text)).toEqual(['with action', 'plain error']);
    await vi.advanceTimersByTimeAsync(2500);
    expect(store.getState().toasts.map((t) => t.text)).toEqual(['with action']);
    await vi.advanceTimersByTimeAsync(2000);
    expect(store.getState().toasts).toEqual([]);
  });

  it.each([
    ['de', 'agent_offline', 'Der Agent ist nicht erreichbar.'],
    ['en', new Error('timeout'), 'The agent did not answer in time.'],
    ['de', new Error('kaputt'), 'Das hat nicht geklappt: kaputt'],
    ['en', { message: 'broken' }, 'That did not work: broken'],
  ] as const)('requestErrorText(%s, %o)', (lang, error, text) => {
    expect(requestErrorText(lang, error)).toBe(text);
  });

  it('send resolves with nothing on failure and toasts unless silent', async () => {
    const { f, store } = await loaded();
    const p = store.getState().send({ type: 'ping' });
    f.take('ping').reject(new Error('agent_offline'));
    expect(await p).toBeUndefined();
    expect(store.getState().toasts.at(-1)?.text).toBe('Der Agent ist nicht erreichbar.');
    const q = store.getState().send({ type: 'ping' }, { silent: true });
    f.take('ping').reject(new Error('timeout'));
    expect(await q).toBeUndefined();
    expect(store.getState().toasts).toHaveLength(1);
    const r = store.getState().send({ type: 'ping' });
    f.take('ping').resolve(null);
    expect(await r).toBeNull();
  });
});

describe('host interface', () => {
  it('an unsubscribe made before the registration completed leaves no listener behind', async () => {
    const f = fakeHost();
    let release!: () => void;
    f.delayRegistration(new Promise<void>((r) => (release = r)));
    const cb = vi.fn();
    const off = f.host.onState(cb);
    off();
    release();
    await flush();
    expect(f.listenerCount('agent://state')).toBe(0);
    f.emit('agent://state', {});
    expect(cb).not.toHaveBeenCalled();
  });

  it('passes on only web, mail and telephone addresses', async () => {
    const f = fakeHost(() => null);
    for (const url of ['https://velmora.de', 'http://x', 'mailto:a@b.c', 'tel:+49301234']) {
      await expect(f.host.openUrl(url)).resolves.toBeUndefined();
    }
    for (const url of ['javascript:alert(1)', 'file:///etc/passwd', 'ms-settings:network', 'not a url', '']) {
      await expect(f.host.openUrl(url)).rejects.toThrow();
    }
    const opened = f.calls.filter((c) => c.cmd === 'open_url');
    expect(opened).toHaveLength(0);
  });

  it('gives picked files as a list whatever the host answers', async () => {
    for (const [answer, list] of [[['a', 'b'], ['a', 'b']], ['a', ['a']], [null, []]] as const) {
      const f = fakeHost((cmd) => (cmd === 'dialog_pick_files' ? answer : undefined));
      expect(await f.host.pickFiles()).toEqual(list);
    }
  });
});
