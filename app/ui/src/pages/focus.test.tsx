import { act, fireEvent, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { flush } from '../test/fakeHost';
import { sampleState } from '../test/harness';
import { agentConfig, choose, loadedPage, selectOptions, sent } from '../test/pages';
import { FocusPage, liveStatRows, pcScreens, previewSize, previewSplit, targetScreen } from './FocusPage';

const screensOf = [
  { device_id: 'pc', id: 1, x: 0, y: 0, w: 2560, h: 1440, dpi: 144, primary: false, name: 'DELL' },
  { device_id: 'lap', id: 1, x: 0, y: 0, w: 1920, h: 1200, dpi: 144, primary: true, name: 'Integriert' },
  { device_id: 'pc', id: 2, x: 0, y: 0, w: 1920, h: 1080, dpi: 96, primary: true, name: 'LG' },
];

function focusState(focus: Record<string, unknown> = {}, conn = 'connected', over: Record<string, unknown> = {}) {
  return {
    device: { id: 'pc', name: 'PC', version: '0.2.1', onboarding_done: true, input_source: true, stream_source: false },
    connection: { state: conn, peer: { id: 'lap', name: 'Laptop' }, rtt_us: 1000 },
    screens: { screens: screensOf, placements: [], revision: 1 },
    features: { focus: { enabled: false, state: 'ready', detail: null, phase: 'off', unavailable_reason: null, stats: null, ...focus } },
    ...over,
  };
}

const ok = (r: Record<string, any>) => (r.type === 'set_focus' ? { ok: true } : undefined);

describe('focus page helpers', () => {
  it('the PC screens leave out the laptop, in list order', () => {
    expect(pcScreens(sampleState(focusState())).map((s) => s.name)).toEqual(['DELL', 'LG']);
    // On the laptop itself the laptop is this device.
    const onLaptop = sampleState(focusState({}, 'connected', { device: { id: 'lap', input_source: false, stream_source: true }, connection: { state: 'connected', peer: { id: 'pc' } } }));
    expect(pcScreens(onLaptop).map((s) => s.name)).toEqual(['DELL', 'LG']);
  });

  it.each([
    ['the monitor with the cursor takes the primary', -1, 'LG'],
    ['an index picks that screen', 0, 'DELL'],
    ['an index past the list finds none', 3, null],
  ])('%s', (_n, index, name) => {
    const pc = pcScreens(sampleState(focusState()));
    expect(targetScreen(pc, index)?.name ?? null).toBe(name);
  });

  it('without a primary the first screen, without screens the wide fallback', () => {
    const pc = pcScreens(sampleState(focusState())).map((s) => ({ ...s, primary: false }));
    expect(targetScreen(pc, -1)?.name).toBe('DELL');
    expect(previewSize(targetScreen([], -1))).toEqual({ w: 5120, h: 1440 });
    expect(previewSize(targetScreen(pc, 3))).toEqual({ w: 5120, h: 1440 });
  });

  it.each([
    ['split', 33, 845, 1715],
    ['split', 50, 1280, 1280],
    ['split', 67, 1715, 845],
    ['full', 33, 2560, 0],
    ['window', 67, 2560, 0],
  ] as const)('%s at %i %% of 2560 gives the laptop %i and the PC %i', (mode, pct, laptop, pc) => {
    expect(previewSplit(2560, mode, pct)).toMatchObject({ laptop, pc });
  });

  it('live statistics in the UI language', () => {
    const stats = { fps: 144, bitrate_kbps: 87_600, loss_pct: 0.04, encode_ms: 2.25, network_ms: 1.5, decode_ms: 3, total_ms: 6.75 };
    const de = new Intl.NumberFormat('de-DE', { minimumFractionDigits: 1, maximumFractionDigits: 1 });
    expect(liveStatRows(stats, 'de')).toEqual([
      ['focus.stat.fps', '144'],
      ['focus.stat.bitrate', '88 Mbit/s'],
      ['focus.stat.loss', `${de.format(0.04)} %`],
      ['focus.stat.encode', `${de.format(2.25)} ms`],
      ['focus.stat.network', '1,5 ms'],
      ['focus.stat.decode', '3,0 ms'],
      ['focus.stat.total', `${de.format(6.75)} ms`],
    ]);
    expect(liveStatRows(stats, 'en')[4]).toEqual(['focus.stat.network', '1.5 ms']);
  });
});

describe('FocusPage', () => {
  const startButton = () => screen.getByRole('button', { name: /^Fokusmodus (starten|beenden)$/ });

  it('starts with the configured mode while linked, though the agent reports focus mode as not enabled', async () => {
    const { f } = await loadedPage(<FocusPage />, { state: focusState({ enabled: false }), config: agentConfig({ focus: { mode: 'window' } }), answer: ok });
    expect(startButton()).toHaveTextContent('Fokusmodus starten');
    expect(startButton()).toBeEnabled();
    fireEvent.click(startButton());
    await act(async () => flush());
    expect(sent(f, 'set_focus')).toEqual([{ type: 'set_focus', mode: 'window' }]);
  });

  it.each([
    ['no link', focusState({}, 'idle')],
    ['reconnecting', focusState({}, 'reconnecting')],
    ['unavailable', focusState({ state: 'unavailable', unavailable_reason: 'Der Laptop hat keinen Hardware-Video-Encoder.' })],
  ])('holds the start back: %s', async (_n, state) => {
    await loadedPage(<FocusPage />, { state });
    expect(startButton()).toBeDisabled();
  });

  it('names the reason when focus mode is unavailable', async () => {
    await loadedPage(<FocusPage />, { state: focusState({ state: 'unavailable', unavailable_reason: 'Der Laptop hat keinen Hardware-Video-Encoder.' }) });
    const banner = screen.getByText('Der Fokusmodus ist auf diesem System nicht verfügbar').closest('.banner');
    expect(banner).toHaveTextContent('Der Laptop hat keinen Hardware-Video-Encoder.');
  });

  it.each([
    ['the link dropped', focusState({ phase: 'streaming', state: 'live', enabled: true }, 'reconnecting')],
    ['the flag is off', focusState({ phase: 'streaming', state: 'live', enabled: false })],
    ['it became unavailable', focusState({ phase: 'streaming', state: 'unavailable', enabled: true })],
  ])('a streaming focus mode can be stopped when %s', async (_n, state) => {
    const { f } = await loadedPage(<FocusPage />, { state, answer: ok });
    expect(startButton()).toHaveTextContent('Fokusmodus beenden');
    expect(startButton()).toBeEnabled();
    fireEvent.click(startButton());
    await act(async () => flush());
    expect(sent(f, 'set_focus')).toEqual([{ type: 'set_focus', mode: 'off' }]);
  });

  it('spins while preparing or stopping', async () => {
    const { store } = await loadedPage(<FocusPage />, { state: focusState({ phase: 'preparing' }) });
    expect(startButton()).toHaveAttribute('aria-busy', 'true');
    act(() => store.setState({ state: sampleState(focusState({ phase: 'stopping' })) }));
    expect(startButton()).toHaveAttribute('aria-busy', 'true');
  });

  it('a stored monitor past the list selects no option and the preview falls back to 5120 × 1440', async () => {
    await loadedPage(<FocusPage />, { state: focusState(), config: agentConfig({ focus: { target_monitor: 3 } }) });
    const monitor = screen.getByRole('combobox', { name: 'Zielmonitor' });
    expect(monitor.textContent).toBe('');
    expect(await selectOptions('Zielmonitor')).toEqual(['Monitor mit dem Cursor', 'Monitor 1: DELL (2560 × 1440)', 'Monitor 2: LG (1920 × 1080)']);
    expect(screen.getByRole('img', { name: 'Schematische Vorschau: so teilen sich Laptop und PC den Monitor (Vollbild)' })).toHaveTextContent('5120 × 1440');
    expect(screen.getByText('5120 × 1440 · Vollbild')).toBeInTheDocument();
  });

  it('split at 33 % on a 2560 × 1440 monitor: laptop 845, PC 1715, the laptop first on the left', async () => {
    const { f } = await loadedPage(<FocusPage />, { state: focusState(), config: agentConfig({ focus: { mode: 'split', target_monitor: 0, split_percent: 33, split_side: 'left' } }) });
    const preview = screen.getByRole('img', { name: /\(Split\)$/ });
    const areas = [...preview.querySelectorAll('.fp-area')].map((a) => a.textContent);
    expect(areas).toEqual(['Laptop845 × 1440', 'PC1715 × 1440']);
    fireEvent.click(within(screen.getByRole('radiogroup', { name: 'Seite des Laptops' })).getByRole('radio', { name: 'Rechts' }));
    expect([...preview.querySelectorAll('.fp-area')].map((a) => a.textContent)).toEqual(['PC1715 × 1440', 'Laptop845 × 1440']);
    fireEvent.click(within(screen.getByRole('radiogroup', { name: 'Breite des Laptops' })).getByRole('radio', { name: '67 %' }));
    // The whole configuration goes out once the edits pause.
    await act(async () => new Promise((r) => setTimeout(r, 250)));
    expect(sent(f, 'set_config').at(-1)!.config.focus).toMatchObject({ mode: 'split', split_side: 'right', split_percent: 67 });
  });

  it('mode cards are one radio group; the split rows show in split mode only', async () => {
    const { store } = await loadedPage(<FocusPage />, { state: focusState() });
    const group = screen.getByRole('radiogroup', { name: 'Modus' });
    const radios = within(group).getAllByRole('radio');
    expect(radios.map((r) => [r.getAttribute('aria-checked'), r.getAttribute('tabindex')])).toEqual([
      ['true', '0'],
      ['false', '-1'],
      ['false', '-1'],
    ]);
    expect(within(group).getByRole('radio', { name: 'Split' })).toHaveAccessibleDescription('Laptop und PC teilen sich den Monitor nebeneinander.');
    expect(screen.queryByText('Seite des Laptops')).toBeNull();
    fireEvent.keyDown(radios[0]!, { key: 'ArrowRight' });
    expect((store.getState().config as any).focus.mode).toBe('split');
    expect(radios[1]).toHaveFocus();
    expect(screen.getByText('Seite des Laptops')).toBeInTheDocument();
    fireEvent.keyDown(radios[1]!, { key: 'ArrowLeft' });
    fireEvent.keyDown(radios[0]!, { key: 'ArrowLeft' });
    expect((store.getState().config as any).focus.mode).toBe('window');
    expect(screen.getByRole('img', { name: /\(Fenster\)$/ })).toBeInTheDocument();
  });

  it('manual quality shows the bitrate at the stored value; 35 on the slider stores 35000', async () => {
    const { store } = await loadedPage(<FocusPage />, { state: focusState() });
    expect(screen.queryByRole('slider', { name: 'Bitrate' })).toBeNull();
    fireEvent.click(screen.getByRole('radio', { name: 'Von Hand' }));
    const slider = screen.getByRole('slider', { name: 'Bitrate' });
    expect(slider).toHaveAttribute('aria-valuenow', '120');
    expect(screen.getByText('120 Mbit/s')).toBeInTheDocument();
    fireEvent.keyDown(slider, { key: 'Home' });
    for (let i = 0; i < 6; i++) fireEvent.keyDown(slider, { key: 'ArrowRight' });
    expect(screen.getByText('35 Mbit/s')).toBeInTheDocument();
    expect((store.getState().config as any).focus).toMatchObject({ bitrate_auto: false, bitrate_kbps: 35000 });
  });

  it('every select and switch writes its key', async () => {
    const { store } = await loadedPage(<FocusPage />, { state: focusState() });
    await choose('Zielmonitor', 'Monitor 2: LG (1920 × 1080)');
    await choose('Bildrate', '144 Bilder/s');
    await choose('Codec', 'AV1');
    for (const name of ['Internes Laptop-Display abschalten', 'Text gestochen scharf (4:4:4)', 'Automatisch starten, wenn der Laptop zugeklappt wird', 'Zugeklappt weiterlaufen lassen'])
      fireEvent.click(screen.getByRole('switch', { name }));
    expect((store.getState().config as any).focus).toMatchObject({
      target_monitor: 1, fps: 144, codec: 'av1', disable_internal_display: false, yuv444: true, lid_auto: true, lid_do_nothing: true,
    });
    expect(screen.getByRole('combobox', { name: 'Zielmonitor' })).toHaveTextContent('Monitor 2: LG (1920 × 1080)');
  });

  it('live statistics show while streaming with statistics, and go when it stops or they are missing', async () => {
    const stats = { fps: 120, bitrate_kbps: 60_000, loss_pct: 0.5, encode_ms: 2, network_ms: 1, decode_ms: 2, total_ms: 5 };
    const { store } = await loadedPage(<FocusPage />, { state: focusState({ phase: 'streaming', state: 'live', stats }) });
    const grid = screen.getByRole('group', { name: 'Live-Werte' });
    expect(within(grid).getByText('60 Mbit/s')).toBeInTheDocument();
    expect(within(grid).getByText('0,5 %')).toBeInTheDocument();
    expect(screen.getByText('Live')).toBeInTheDocument();
    act(() => store.setState({ state: sampleState(focusState({ phase: 'streaming', state: 'live', stats: null })) }));
    expect(screen.queryByRole('group', { name: 'Live-Werte' })).toBeNull();
    act(() => store.setState({ state: sampleState(focusState({ phase: 'off', stats })) }));
    expect(screen.queryByRole('group', { name: 'Live-Werte' })).toBeNull();
    expect(screen.queryByText('Live')).toBeNull();
  });

  it('a refused start shows the agent text and the page stays usable', async () => {
    const { store } = await loadedPage(<FocusPage />, { state: focusState(), answer: (r) => (r.type === 'set_focus' ? new Error('Kein Monitor gefunden') : undefined) });
    fireEvent.click(startButton());
    await act(async () => flush());
    expect(store.getState().toasts.map((t) => t.text)).toEqual([expect.stringContaining('Kein Monitor gefunden')]);
    expect(startButton()).toBeEnabled();
  });

  it('renders nothing without state or configuration, and survives odd members', async () => {
    const { store, view } = await loadedPage(<FocusPage />, { state: focusState() });
    act(() => store.setState({ config: null }));
    expect(view.container).toBeEmptyDOMElement();
    act(() => store.setState({ config: agentConfig({ focus: { mode: 'diagonal', split_percent: 'x', target_monitor: null } }), state: { features: 7, screens: { screens: [null, 3] } } }));
    expect(screen.getByRole('img', { name: /\(Vollbild\)$/ })).toBeInTheDocument();
    expect(startButton()).toBeDisabled();
  });
});
