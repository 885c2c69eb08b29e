import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Tooltip } from 'radix-ui';
import type { StoreApi } from 'zustand/vanilla';
import { Agent, UiPipe } from '../../e2e/lib/agent';
import { configToml } from '../../e2e/lib/oracle';
import { setHostInterface } from '../host';
import { hostFromTransport, type Transport } from '../host/host';
import { createAppStore, setAppStore, type StoreState } from '../store/store';
import { choose } from '../test/pages';
import { AudioPage } from './AudioPage';
import { FilesPage } from './FilesPage';
import { FocusPage } from './FocusPage';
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

async function until(pred: () => boolean, what: string, ms = 60000) {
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
  }, 120000);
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
    await until(() => configToml(agent).hotkeys?.jump_other === 'Ctrl+Alt+K', 'the stored hotkey');
    change();
    key('Space', { ctrlKey: true, altKey: true, shiftKey: true });
    await until(() => !('jump_other' in (configToml(agent).hotkeys ?? {})), 'the removed hotkey');
  }, 120000);

  it('the network card stores port, announced addresses and a manual host, and refuses port 80', async () => {
    show(<SettingsPage />);
    const port = screen.getByRole('textbox', { name: 'Port (UDP)' });
    fireEvent.change(port, { target: { value: '80' } });
    fireEvent.blur(port);
    // The port the agent runs on: its CORVANE_PORT, which config.toml never takes.
    expect(port).toHaveValue(String(agent.port));
    fireEvent.change(port, { target: { value: '47900' } });
    fireEvent.keyDown(port, { key: 'Enter' });
    const adv = screen.getByRole('textbox', { name: 'Eigene Adresse(n) für die Erkennung' });
    fireEvent.change(adv, { target: { value: '192.0.2.7; 192.0.2.8,192.0.2.9' } });
    fireEvent.blur(adv);
    const host = screen.getByRole('textbox', { name: 'Manuelle Adressen' });
    fireEvent.change(host, { target: { value: '192.0.2.50' } });
    fireEvent.keyDown(host, { key: 'Enter' });
    await until(() => {
      const n = configToml(agent).network ?? {};
      return n.port === 47900 && n.advertise_addresses?.length === 3 && n.manual_hosts?.includes('192.0.2.50');
    }, 'the network settings');
    expect(configToml(agent).network).toMatchObject({ port: 47900, advertise_addresses: ['192.0.2.7', '192.0.2.8', '192.0.2.9'], manual_hosts: ['192.0.2.50'] });
  }, 120000);

  it('an arrow key on a screen tile commits the layout and raises its revision', async () => {
    const before = configToml(agent).layout?.revision ?? 0;
    show(<ScreensPage />);
    // Whatever the simulated machine calls its first screen.
    const tile = screen.getAllByRole('button', { name: / von PC, \d+ × \d+ px/ })[0]!;
    fireEvent.keyDown(tile, { key: 'ArrowRight' });
    await until(() => (configToml(agent).layout?.revision ?? 0) === before + 1, 'the stored layout');
    const layout = configToml(agent).layout;
    expect(layout.placement).toHaveLength(1);
    expect(layout.placement[0]).toMatchObject({ screen_id: 1, x: 20, y: 0 });
  }, 120000);

  const radio = (group: string, name: string) => fireEvent.click(within(screen.getByRole('radiogroup', { name: group })).getByRole('radio', { name }));
  const flip = (name: string, index = 0) => fireEvent.click(screen.getAllByRole('switch', { name })[index]!);
  const slide = (name: string, ...keys: string[]) => {
    const s = screen.getByRole('slider', { name });
    for (const k of keys) fireEvent.keyDown(s, { key: k });
  };

  it('every focus control is stored as the agent keeps it: 35 on the bitrate slider as 35000', async () => {
    show(<FocusPage />);
    radio('Modus', 'Split');
    radio('Seite des Laptops', 'Links');
    radio('Breite des Laptops', '67 %');
    await choose('Bildrate', '120 Bilder/s');
    await choose('Codec', 'HEVC (H.265)');
    radio('Qualität', 'Von Hand');
    slide('Bitrate', 'Home', ...Array(6).fill('ArrowRight'));
    for (const name of ['Internes Laptop-Display abschalten', 'Text gestochen scharf (4:4:4)', 'Automatisch starten, wenn der Laptop zugeklappt wird', 'Zugeklappt weiterlaufen lassen']) flip(name);
    const want = {
      mode: 'split', split_side: 'left', split_percent: 67, fps: 120, codec: 'hevc', bitrate_auto: false, bitrate_kbps: 35000,
      disable_internal_display: false, yuv444: true, lid_auto: true, lid_do_nothing: true,
    };
    await until(() => Object.entries(want).every(([k, v]) => configToml(agent).focus?.[k] === v), 'the stored focus settings');
  }, 120000);

  it('the monitor choice stores the screen index as a number', async () => {
    show(<FocusPage />);
    const trigger = screen.getByRole('combobox', { name: 'Zielmonitor' });
    fireEvent.keyDown(trigger, { key: 'Enter' });
    const monitors = screen.getAllByRole('option').map((o) => o.textContent ?? '').filter((t) => t.startsWith('Monitor 1: '));
    fireEvent.keyDown(screen.getByRole('listbox'), { key: 'Escape' });
    expect(monitors).toHaveLength(1);
    await choose('Zielmonitor', monitors[0]!);
    await until(() => configToml(agent).focus?.target_monitor === 0, 'the stored monitor');
    await choose('Zielmonitor', 'Monitor mit dem Cursor');
    await until(() => configToml(agent).focus?.target_monitor === -1, 'the monitor with the cursor');
  }, 120000);

  it('every audio control is stored: 150 % as 1.5, the system default as ""; a mute from another client shows at once', async () => {
    show(<AudioPage />);
    await until(() => (store.getState().audioDevices?.render.length ?? 0) > 0, 'the output devices');
    const device = store.getState().audioDevices!.render[0] as { id: string; name: string; is_virtual: boolean };
    await choose('Ausgabegerät', device.is_virtual ? `${device.name} (virtuell)` : device.name);
    await until(() => configToml(agent).audio?.laptop_to_pc?.output_device === device.id, 'the chosen output');
    await choose('Ausgabegerät', 'Systemstandard');
    slide('Lautstärke', 'End');
    flip('Laptop-Lautsprecher still halten (Ton läuft nur im PC-Headset)');
    radio('Qualität', 'Opus (sparsam)');
    slide('Opus-Bitrate', 'ArrowRight');
    flip('Nur senden, wenn eine App es nutzt');
    flip('Als Standardgerät setzen');
    flip('Ton am PC-Headset stumm', 1);
    flip('Kamera pausieren');
    flip('Webcam an den Laptop weitergeben');
    await until(() => {
      const t = configToml(agent);
      const out = t.audio?.laptop_to_pc ?? {};
      const mic = t.audio?.mic_to_laptop ?? {};
      return out.volume === 1.5 && out.mute_local_output === false && out.codec === 'opus' && out.opus_bitrate_kbps === 168 &&
        mic.only_when_used === false && mic.set_as_default === false && mic.mute === true && t.camera?.mute === true && t.camera?.enabled === false;
    }, 'the stored audio settings');
    expect(configToml(agent).audio.laptop_to_pc.output_device ?? '').toBe('');
    radio('Qualität', 'PCM (verlustfrei)');
    expect(screen.queryByRole('slider', { name: 'Opus-Bitrate' })).toBeNull();
    await until(() => configToml(agent).audio?.laptop_to_pc?.codec === 'pcm', 'the lossless codec');

    // Behind the page's back: another client of the agent (the tray) mutes the headset sound.
    const tray = await UiPipe.connect(agent.socket);
    try {
      expect(screen.getAllByRole('switch', { name: 'Ton am PC-Headset stumm' })[0]).not.toBeChecked();
      await tray.request({ type: 'set_feature', feature: 'mute_laptop_audio', enabled: true });
      await until(() => screen.getAllByRole('switch', { name: 'Ton am PC-Headset stumm' })[0]!.getAttribute('aria-checked') === 'true', 'the mute on the page');
      expect(screen.getByText('Stumm – im Headset nichts zu hören')).toBeInTheDocument();
    } finally {
      tray.close();
    }
  }, 120000);

  it('every files and clipboard control is stored, sizes and counts as numbers', async () => {
    show(<FilesPage />);
    for (const name of ['An das Partnergerät senden', 'Vom Partnergerät empfangen', 'Bilder', 'Formatierter Text', 'Dateien', 'Dateien erst beim Wechsel übernehmen', 'Inhalte von Passwort-Managern nie übertragen']) flip(name);
    await choose('Maximale Größe', '4 GB');
    await choose('Sofort senden bis', '256 KB');
    radio('Gleichzeitige Übertragungen', '8');
    await until(() => {
      const t = configToml(agent);
      return t.files?.parallel_streams === 8 && t.clipboard?.max_size_mb === 4096 && t.clipboard?.eager_limit_kb === 256 && t.clipboard?.respect_sensitive === false;
    }, 'the stored files and clipboard settings');
    expect(configToml(agent).clipboard).toMatchObject({
      send: false, receive: false, sync_images: false, sync_rich_text: false, sync_files: false, files_on_arrival: false, respect_sensitive: false,
    });
  }, 120000);
});
