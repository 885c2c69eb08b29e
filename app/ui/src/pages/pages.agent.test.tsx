import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Tooltip } from 'radix-ui';
import type { StoreApi } from 'zustand/vanilla';
import { Agent, UiPipe } from '../../e2e/lib/agent';
import { setHostInterface } from '../host';
import { hostFromTransport, type Transport } from '../host/host';
import { createAppStore, setAppStore, type StoreState } from '../store/store';
import { HotkeysPage } from './HotkeysPage';
import { ScreensPage } from './ScreensPage';
import { SettingsPage } from './SettingsPage';

// The pages on a real agent: what the user does on them must land in config.toml as stored.
const program = process.env.CV_AGENT;

function pipeTransport(pipe: UiPipe): Transport {
  return {
    kind: 'native',
    label: () => null,
    async call(cmd, args) {
      if (cmd === 'agent_request') return pipe.request(args?.req);
      if (cmd === 'app_info') return { version: '0.2.1', mica: false, start_hidden: false };
      return null;
    },
    async listen(name, cb) {
      return pipe.onPush((p) => {
        if (name === 'agent://state' && p.type === 'state') cb(p.state);
        if (name === 'agent://event' && p.type === 'event') cb(p.event);
      });
    },
  };
}

function configToml(root: string): Record<string, any> {
  const file = join(root, 'data', 'config', 'config.toml');
  const r = spawnSync('python3', ['-c', 'import sys, json, tomllib; print(json.dumps(tomllib.load(open(sys.argv[1], "rb"))))', file], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(r.stderr);
  return JSON.parse(r.stdout);
}

async function until(pred: () => boolean, what: string, ms = 15000) {
  const end = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await act(async () => new Promise((r) => setTimeout(r, 25)));
  }
}

describe.skipIf(!program)('the pages on a real agent', () => {
  const agent = new Agent(program ?? '');
  let pipe: UiPipe;
  let store: StoreApi<StoreState>;
  let stop: () => void;
  beforeAll(async () => {
    agent.preset('[device]\nname = "PC"\nonboarding_done = true\n\n[general]\nlanguage = "de"\n');
    await agent.start();
    pipe = await UiPipe.connect(agent.socket);
    const host = hostFromTransport(pipeTransport(pipe));
    setHostInterface(host);
    store = createAppStore(host);
    setAppStore(store);
    stop = store.getState().init();
    await until(() => store.getState().config !== null && store.getState().state !== null, 'the first load');
  }, 40000);
  afterAll(async () => {
    stop?.();
    pipe?.close();
    await agent.stop();
  });
  const show = (node: React.ReactNode) => render(<Tooltip.Provider>{node}</Tooltip.Provider>);
  const key = (code: string, mods: Record<string, boolean> = {}) => fireEvent.keyDown(window, { code, ...mods });

  it('a recorded hotkey is stored, and the default recorded again removes it', async () => {
    show(<HotkeysPage />);
    const change = () => fireEvent.click(screen.getByRole('button', { name: 'Ändern: Zum anderen Gerät springen' }));
    change();
    key('KeyK', { ctrlKey: true, altKey: true });
    await until(() => configToml(agent.root).hotkeys?.jump_other === 'Ctrl+Alt+K', 'the stored hotkey');
    change();
    key('Space', { ctrlKey: true, altKey: true, shiftKey: true });
    await until(() => !('jump_other' in (configToml(agent.root).hotkeys ?? {})), 'the removed hotkey');
  }, 40000);

  it('the network card stores port, announced addresses and a manual host, and refuses port 80', async () => {
    show(<SettingsPage />);
    const port = screen.getByRole('textbox', { name: 'Port (UDP)' });
    fireEvent.change(port, { target: { value: '80' } });
    fireEvent.blur(port);
    expect(port).toHaveValue(String(configToml(agent.root).network?.port ?? 47820));
    fireEvent.change(port, { target: { value: '47900' } });
    fireEvent.keyDown(port, { key: 'Enter' });
    const adv = screen.getByRole('textbox', { name: 'Eigene Adresse(n) für die Erkennung' });
    fireEvent.change(adv, { target: { value: '192.0.2.7; 192.0.2.8,192.0.2.9' } });
    fireEvent.blur(adv);
    const host = screen.getByRole('textbox', { name: 'Manuelle Adressen' });
    fireEvent.change(host, { target: { value: '192.0.2.50' } });
    fireEvent.keyDown(host, { key: 'Enter' });
    await until(() => {
      const n = configToml(agent.root).network ?? {};
      return n.port === 47900 && n.advertise_addresses?.length === 3 && n.manual_hosts?.includes('192.0.2.50');
    }, 'the network settings');
    expect(configToml(agent.root).network).toMatchObject({ port: 47900, advertise_addresses: ['192.0.2.7', '192.0.2.8', '192.0.2.9'], manual_hosts: ['192.0.2.50'] });
  }, 40000);

  it('an arrow key on a screen tile commits the layout and raises its revision', async () => {
    const before = configToml(agent.root).layout?.revision ?? 0;
    show(<ScreensPage />);
    // Whatever the simulated machine calls its first screen.
    const tile = screen.getAllByRole('button', { name: / von PC, \d+ × \d+ px/ })[0]!;
    fireEvent.keyDown(tile, { key: 'ArrowRight' });
    await until(() => (configToml(agent.root).layout?.revision ?? 0) === before + 1, 'the stored layout');
    const layout = configToml(agent.root).layout;
    expect(layout.placement).toHaveLength(1);
    expect(layout.placement[0]).toMatchObject({ screen_id: 1, x: 20, y: 0 });
  }, 40000);
});
