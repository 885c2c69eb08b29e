import { act, fireEvent, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { flush } from '../test/fakeHost';
import { sampleState } from '../test/harness';
import { agentConfig, choose, loadedPage, selectOptions, sent } from '../test/pages';
import { AudioPage, DEFAULT_DEVICE, deviceValue, endpointOptions, readCameras, storedDevice } from './AudioPage';
import { hotkeyDisplayParts } from './hotkeys';

const devices = {
  kind: 'audio_devices',
  render: [
    { id: 'hs', name: 'Headset', is_default: true, is_default_communications: true, is_virtual: false },
    { id: 'cable', name: 'Kabel', is_default: false, is_default_communications: false, is_virtual: true },
  ],
  capture: [{ id: 'hs-mic', name: 'Headset-Mikrofon', is_default: true, is_default_communications: true, is_virtual: false }],
};

function audioState(over: Record<string, any> = {}, conn = 'connected') {
  const base = sampleState();
  return {
    device: { ...base.device, headset_sink: true },
    connection: { state: conn, peer: { name: 'Laptop' }, rtt_us: 1000 },
    features: {
      ...base.features,
      laptop_audio: { enabled: true, state: 'live', detail: null, muted: false, level: 0.5, latency_ms: 17.6, codec: 'opus', buffer_ms: 20, device_name: 'Headset', device_missing: false, ...over.laptop_audio },
      mic: { enabled: true, state: 'ready', detail: null, muted: false, level: 0.2, latency_ms: null, codec: '', ...over.mic },
      camera: { enabled: true, state: 'ready', detail: null, muted: false, device_name: null, app: null, resolution: null, fps: null, ...over.camera },
    },
    ...(over.device ? { device: { ...base.device, ...over.device } } : {}),
  };
}

const answers = (r: Record<string, any>) => {
  if (r.type === 'list_audio_devices' || r.type === 'play_test_tone') return { ok: true };
  if (r.type === 'list_cameras') return { cameras: [{ id: 'cam-1', name: 'Integrierte Webcam' }] };
  return undefined;
};

const cfg = (store: { getState(): { config: unknown } }) => store.getState().config as any;

describe('audio page helpers', () => {
  it('the sentinel stands for the empty device, both ways', () => {
    expect(deviceValue('')).toBe(DEFAULT_DEVICE);
    expect(deviceValue(undefined)).toBe(DEFAULT_DEVICE);
    expect(deviceValue('hs')).toBe('hs');
    expect(storedDevice(DEFAULT_DEVICE)).toBe('');
    expect(storedDevice('hs')).toBe('hs');
  });

  it('virtual endpoints carry the tag; rows without an id are dropped; a missing camera list is empty', () => {
    expect(endpointOptions('Systemstandard', [{ id: 'a', name: 'A', is_virtual: false }, { id: 'v', name: 'V', is_virtual: true }], 'virtuell').map((o) => o.label)).toEqual(['Systemstandard', 'A', 'V (virtuell)']);
    expect(readCameras({})).toEqual([]);
    expect(readCameras(null)).toEqual([]);
    expect(readCameras({ cameras: [{ id: 'c', name: 'C' }, { name: 'ohne id' }, 5] })).toEqual([{ id: 'c', name: 'C' }]);
  });
});

describe('AudioPage', () => {
  it('asks for the lists quietly when shown; unanswered lists leave only the sentinels', async () => {
    const { f, store } = await loadedPage(<AudioPage />, {
      state: audioState(),
      answer: (r) => (r.type === 'list_audio_devices' || r.type === 'list_cameras' ? new Error('Nicht verfügbar') : undefined),
    });
    await act(async () => flush());
    expect(sent(f, 'list_audio_devices')).toHaveLength(1);
    expect(sent(f, 'list_cameras')).toHaveLength(1);
    expect(store.getState().toasts).toEqual([]);
    expect(await selectOptions('Ausgabegerät')).toEqual(['Systemstandard']);
    expect(await selectOptions('Eingabegerät')).toEqual(['Standard-Kommunikationsgerät']);
    expect(await selectOptions('Webcam')).toEqual(['Erste gefundene Webcam']);
  });

  it('device lists from the agent; a device gone from the list matches no option; the sentinel stores ""', async () => {
    const { f, store } = await loadedPage(<AudioPage />, { state: audioState(), answer: answers, config: agentConfig({ audio: { laptop_to_pc: { ...agentConfig().audio.laptop_to_pc, output_device: 'gone' }, mic_to_laptop: agentConfig().audio.mic_to_laptop } }) });
    act(() => f.emit('agent://event', devices));
    await act(async () => flush());
    expect(await selectOptions('Ausgabegerät')).toEqual(['Systemstandard', 'Headset', 'Kabel (virtuell)']);
    expect(await selectOptions('Webcam')).toEqual(['Erste gefundene Webcam', 'Integrierte Webcam']);
    expect(screen.getByRole('combobox', { name: 'Ausgabegerät' }).textContent).toBe('');
    await choose('Ausgabegerät', 'Systemstandard');
    expect(cfg(store).audio.laptop_to_pc.output_device).toBe('');
    await choose('Ausgabegerät', 'Kabel (virtuell)');
    expect(cfg(store).audio.laptop_to_pc.output_device).toBe('cable');
    await choose('Eingabegerät', 'Headset-Mikrofon');
    expect(cfg(store).audio.mic_to_laptop.input_device).toBe('hs-mic');
    await choose('Webcam', 'Integrierte Webcam');
    expect(cfg(store).camera.input_device).toBe('cam-1');
  });

  it('volume 1.0 shows 100 %; the slider at 150 stores 1.5', async () => {
    const { store } = await loadedPage(<AudioPage />, { state: audioState(), answer: answers });
    const slider = screen.getByRole('slider', { name: 'Lautstärke' });
    expect(slider).toHaveAttribute('aria-valuenow', '100');
    expect(screen.getByText('100 %')).toBeInTheDocument();
    fireEvent.keyDown(slider, { key: 'End' });
    expect(cfg(store).audio.laptop_to_pc.volume).toBe(1.5);
    expect(screen.getByText('150 %')).toBeInTheDocument();
    fireEvent.keyDown(slider, { key: 'Home' });
    expect(cfg(store).audio.laptop_to_pc.volume).toBe(0);
  });

  it('PCM hides the Opus bitrate; back on automatic it shows the stored rate again', async () => {
    const c = agentConfig();
    c.audio.laptop_to_pc = { ...c.audio.laptop_to_pc, codec: 'pcm', opus_bitrate_kbps: 192 };
    const { store } = await loadedPage(<AudioPage />, { state: audioState(), answer: answers, config: c });
    expect(screen.queryByRole('slider', { name: 'Opus-Bitrate' })).toBeNull();
    fireEvent.click(screen.getByRole('radio', { name: 'Automatisch' }));
    expect(cfg(store).audio.laptop_to_pc.codec).toBe('auto');
    const rate = screen.getByRole('slider', { name: 'Opus-Bitrate' });
    expect(rate).toHaveAttribute('aria-valuenow', '192');
    expect(screen.getByText('192 kbit/s')).toBeInTheDocument();
    fireEvent.keyDown(rate, { key: 'ArrowRight' });
    expect(cfg(store).audio.laptop_to_pc.opus_bitrate_kbps).toBe(200);
    fireEvent.click(screen.getByRole('radio', { name: 'Opus (sparsam)' }));
    expect(cfg(store).audio.laptop_to_pc.codec).toBe('opus');
  });

  it('level row: dimmed and marked while muted, the latency while connected, the live codec', async () => {
    const c = agentConfig();
    c.audio.laptop_to_pc = { ...c.audio.laptop_to_pc, mute: true };
    const { store } = await loadedPage(<AudioPage />, { state: audioState(), answer: answers, config: c });
    const [meter] = screen.getAllByRole('meter', { name: 'Pegel' });
    expect(meter).toHaveAttribute('aria-valuenow', '50');
    expect(meter).toHaveClass('meter--dim');
    expect(screen.getByText('Stumm – im Headset nichts zu hören')).toBeInTheDocument();
    expect(screen.getByText('18 ms')).toBeInTheDocument();
    expect(screen.getByText('Aktuell: OPUS')).toBeInTheDocument();
    fireEvent.click(screen.getAllByRole('switch', { name: 'Ton am PC-Headset stumm' })[0]!);
    expect(screen.getAllByRole('meter', { name: 'Pegel' })[0]).not.toHaveClass('meter--dim');
    expect(screen.queryByText('Stumm – im Headset nichts zu hören')).toBeNull();
    act(() => store.setState({ state: sampleState(audioState({}, 'idle')) }));
    expect(screen.getAllByRole('meter', { name: 'Pegel' })[0]).toHaveClass('meter--dim');
    expect(screen.queryByText('18 ms')).toBeNull();
    expect(screen.queryByText('Aktuell: OPUS')).toBeNull();
    expect(screen.getByRole('button', { name: 'Testton abspielen' })).toBeDisabled();
  });

  it('the test tone and the manual reloads are not silent: a refusal shows the agent text', async () => {
    let lists = 0;
    const { f, store } = await loadedPage(<AudioPage />, {
      state: audioState(),
      answer: (r) => {
        if (r.type === 'play_test_tone') return new Error('Testton fehlgeschlagen');
        if (r.type === 'list_cameras') return { cameras: [] };
        if (r.type === 'list_audio_devices') return ++lists > 1 ? new Error('Kein Audio') : { ok: true };
        return undefined;
      },
    });
    fireEvent.click(screen.getByRole('button', { name: 'Testton abspielen' }));
    const [outReload, camReload] = screen.getAllByRole('button', { name: 'Geräte neu einlesen' });
    fireEvent.click(outReload!);
    fireEvent.click(camReload!);
    await act(async () => flush());
    expect(sent(f, 'play_test_tone')).toHaveLength(1);
    expect(sent(f, 'list_audio_devices')).toHaveLength(2);
    expect(sent(f, 'list_cameras')).toHaveLength(2);
    expect(store.getState().toasts.map((t) => t.text)).toEqual([expect.stringContaining('Testton fehlgeschlagen'), expect.stringContaining('Kein Audio')]);
  });

  it('with the microphone unavailable its card is coming soon and its controls are inert', async () => {
    const { store } = await loadedPage(<AudioPage />, { state: audioState({ mic: { state: 'unavailable' } }), answer: answers });
    expect(screen.getByText('Kommt bald')).toBeInTheDocument();
    expect(screen.getByText('Noch nicht verfügbar')).toBeInTheDocument();
    const group = screen.getByRole('group', { name: 'Headset-Mikro → Laptop' });
    expect(group).toHaveAttribute('aria-disabled', 'true');
    for (const sw of within(group).getAllByRole('switch')) {
      expect(sw).toBeDisabled();
      fireEvent.click(sw);
    }
    expect(within(group).getByRole('combobox', { name: 'Eingabegerät' })).toBeDisabled();
    expect(cfg(store).audio.mic_to_laptop).toEqual(agentConfig().audio.mic_to_laptop);
  });

  it('the microphone mute names its hotkey, the configured one over the default', async () => {
    const { store } = await loadedPage(<AudioPage />, { state: audioState(), answer: answers });
    const caps = () => [...document.querySelectorAll('.hotkey-hint kbd')].map((k) => k.textContent);
    expect(caps()).toEqual(hotkeyDisplayParts('Ctrl+Alt+Shift+M', 'de'));
    act(() => store.setState({ config: agentConfig({ hotkeys: { mic_mute: 'Ctrl+Alt+K' } }) }));
    expect(caps()).toEqual(['Strg', 'Alt', 'K']);
    fireEvent.click(screen.getAllByRole('switch', { name: 'Ton am PC-Headset stumm' })[1]!);
    expect(cfg(store).audio.mic_to_laptop.mute).toBe(true);
  });

  it('on the laptop the page says where to change things, and leaves out the webcam choice and pause', async () => {
    await loadedPage(<AudioPage />, { state: audioState({ device: { headset_sink: false } }), answer: answers });
    expect(screen.getByText('Das Headset hängt am PC. Die Audio-Einstellungen nimmst du am besten dort vor.')).toBeInTheDocument();
    expect(screen.queryByRole('combobox', { name: 'Webcam' })).toBeNull();
    expect(screen.queryByRole('switch', { name: 'Kamera pausieren' })).toBeNull();
    expect(screen.getByRole('switch', { name: 'Webcam an den Laptop weitergeben' })).toBeEnabled();
  });

  it.each([
    ['live with a resolution', { state: 'live', detail: 'Teams nutzt die Kamera', resolution: '1280×720', fps: 29.97 }, false, 'Teams nutzt die Kamera', '1280×720 · 30 fps'],
    ['live at an unknown rate', { state: 'live', detail: 'Zoom', resolution: '640×480', fps: null }, false, 'Zoom', '640×480 · – fps'],
    ['unavailable', { state: 'unavailable', detail: 'Keine Webcam' }, false, 'Keine Webcam', ''],
    ['paused', { state: 'ready', detail: 'Pausiert' }, true, 'Pausiert', ''],
    ['ready with a detail but not paused', { state: 'ready', detail: 'Bereit' }, false, null, null],
  ])('camera banner %s', async (_n, camera, paused, title, text) => {
    const c = agentConfig({ camera: { ...agentConfig().camera, mute: paused } });
    await loadedPage(<AudioPage />, { state: audioState({ camera }), answer: answers, config: c });
    const banner = document.querySelector('.card:last-of-type .banner');
    if (title === null) expect(banner).toBeNull();
    else {
      expect(banner?.querySelector('.banner__title')?.textContent).toBe(title);
      expect(banner?.querySelector('.banner__text')?.textContent ?? '').toBe(text);
    }
  });

  it('the camera pill warns when unavailable, and the pause switch is then disabled', async () => {
    await loadedPage(<AudioPage />, { state: audioState({ camera: { state: 'unavailable' } }), answer: answers });
    const pills = [...document.querySelectorAll('.card__actions .pill')].map((p) => [p.textContent, p.className]);
    expect(pills).toEqual([
      ['Live', 'pill pill--accent'],
      ['Bereit', 'pill pill--neutral'],
      ['Nicht verfügbar', 'pill pill--warn'],
    ]);
    expect(screen.getByRole('switch', { name: 'Kamera pausieren' })).toBeDisabled();
  });

  it('a mute switched elsewhere shows once the store has it; the remaining switches write their keys', async () => {
    const { store } = await loadedPage(<AudioPage />, { state: audioState(), answer: answers });
    const c = agentConfig();
    c.audio.laptop_to_pc = { ...c.audio.laptop_to_pc, mute: true };
    act(() => store.setState({ config: c }));
    expect(screen.getAllByRole('switch', { name: 'Ton am PC-Headset stumm' })[0]).toBeChecked();
    fireEvent.click(screen.getByRole('switch', { name: 'Laptop-Lautsprecher still halten (Ton läuft nur im PC-Headset)' }));
    fireEvent.click(screen.getByRole('switch', { name: 'Nur senden, wenn eine App es nutzt' }));
    fireEvent.click(screen.getByRole('switch', { name: 'Als Standardgerät setzen' }));
    fireEvent.click(screen.getByRole('switch', { name: 'Webcam an den Laptop weitergeben' }));
    fireEvent.click(screen.getByRole('switch', { name: 'Kamera pausieren' }));
    expect(cfg(store).audio.laptop_to_pc).toMatchObject({ mute: true, mute_local_output: false });
    expect(cfg(store).audio.mic_to_laptop).toMatchObject({ only_when_used: false, set_as_default: false });
    expect(cfg(store).camera).toMatchObject({ enabled: false, mute: true });
  });
});
