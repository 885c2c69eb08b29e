import { act, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { translate } from '../i18n';
import { defaultConfig } from '../store/defaults';
import { sampleState, setup } from '../test/harness';
import { FeatureChip, featureChipModels } from './chips';
import { Flyout } from './Flyout';
import { OnScreenDisplay } from './OnScreenDisplay';

const t = (k: string) => translate('de', k);

describe('featureChipModels', () => {
  it('builds the six chips in order with their details', () => {
    const s = sampleState();
    s.features.input.detail = 'Maus am PC';
    s.features.laptop_audio = { enabled: true, state: 'live', detail: 'PCM', device_missing: true };
    s.features.mic = { enabled: true, state: 'ready', detail: 'nur live sichtbar' };
    s.features.focus = { enabled: false, state: 'unavailable', detail: 'x', unavailable_reason: 'Kein Encoder' };
    const models = featureChipModels(s, t);
    expect(models.map((m) => [m.feature, m.label, m.tip, m.state, m.detail])).toEqual([
      ['input', 'chip.input', 'chip.input.tip', 'live', 'Maus am PC'],
      ['laptop_audio', 'chip.laptopAudio', 'chip.laptopAudio.tip', 'live', 'Headset nicht gefunden'],
      ['mic', 'chip.mic', 'chip.mic.tip', 'ready', null],
      ['camera', 'chip.camera', 'chip.camera.tip', 'off', null],
      ['clipboard', 'chip.clipboard', 'chip.clipboard.tip', 'ready', null],
      ['focus', 'chip.focus', 'chip.focus.tip', 'unavailable', 'Kein Encoder'],
    ]);
  });

  it.each([
    ['live', 'Opus', 'Opus'],
    ['ready', 'Opus', null],
    ['off', 'Opus', null],
    ['unavailable', 'Opus', 'Noch nicht verfügbar'],
  ])('the microphone in state %s with detail %s shows %s', (state, detail, shown) => {
    const s = sampleState();
    s.features.mic = { enabled: true, state, detail };
    expect(featureChipModels(s, t)[2]!.detail).toBe(shown);
  });

  it('reads a state without features, with unknown states and wrong types', () => {
    expect(featureChipModels(null, t).map((m) => m.state)).toEqual(Array(6).fill('off'));
    const s = sampleState();
    s.features.input = { enabled: 'yes', state: 'exploded', detail: 5 };
    expect(featureChipModels(s, t)[0]).toMatchObject({ enabled: false, state: 'off', detail: null });
  });
});

describe('FeatureChip', () => {
  it('sends the opposite of enabled, and nothing when unavailable', async () => {
    const { f, ui } = setup(() => ({ ok: true }), { lang: 'de' });
    const models = featureChipModels(sampleState(), t);
    ui(
      <>
        <FeatureChip model={models[0]!} />
        <FeatureChip model={models[2]!} />
        <FeatureChip model={models[5]!} />
      </>,
    );
    fireEvent.click(screen.getByRole('switch', { name: 'Maus & Tastatur: Live' }));
    fireEvent.click(screen.getByRole('switch', { name: 'Mikro: Nicht verfügbar, Noch nicht verfügbar' }));
    fireEvent.click(screen.getByRole('switch', { name: 'Fokusmodus: Bereit' }));
    const sent = f.log.filter((c) => c.cmd === 'agent_request').map((c) => c.args.req);
    expect(sent).toEqual([
      { type: 'set_feature', feature: 'input', enabled: false },
      { type: 'set_feature', feature: 'focus', enabled: true },
    ]);
    expect(screen.getByRole('switch', { name: /Mikro/ })).toHaveAttribute('aria-checked', 'false');
  });
});

describe('Flyout', () => {
  const hostAnswers = (cmd: string) => (cmd === 'agent_request' ? { ok: true } : null);

  it('lets focus mode start while it is not running, and starts the configured mode', () => {
    const config = defaultConfig() as any;
    config.focus.mode = 'split';
    const { f, ui } = setup(hostAnswers, { lang: 'de', state: sampleState(), conn: { connected: true }, config });
    ui(<Flyout />);
    const start = screen.getByRole('button', { name: 'Fokusmodus starten' });
    expect(start).toBeEnabled();
    fireEvent.click(start);
    expect(f.log.map((c) => [c.cmd, c.args.req])).toEqual([
      ['agent_request', { type: 'set_focus', mode: 'split' }],
      ['hide_flyout', undefined],
    ]);
  });

  it.each([
    ['not linked', { connection: { state: 'discovering' } }, true],
    ['focus unavailable', { features: { ...sampleState().features, focus: { enabled: false, state: 'unavailable' } } }, true],
    ['running', { features: { ...sampleState().features, focus: { enabled: true, state: 'live', phase: 'streaming' } } }, false],
  ])('the focus button when %s', (_name, over, disabled) => {
    const { ui } = setup(hostAnswers, { lang: 'de', state: sampleState(over), conn: { connected: true } });
    ui(<Flyout />);
    const button = screen.getByRole('button', { name: /Fokusmodus (starten|beenden)/ });
    expect(button.hasAttribute('disabled')).toBe(disabled);
  });

  it('says the agent is unreachable and holds the focus button back', () => {
    const { ui } = setup(hostAnswers, { lang: 'de', state: sampleState(), conn: { connected: false } });
    ui(<Flyout />);
    expect(screen.getByText('Der Agent ist nicht erreichbar.')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Fokusmodus starten' })).toBeDisabled();
  });

  it.each([
    ['de', 'Verbunden mit Laptop · 1,2 ms'],
    ['en', 'Connected to Laptop · 1.2 ms'],
  ] as const)('shows the partner and round trip in %s', (lang, text) => {
    const { ui } = setup(hostAnswers, { lang, state: sampleState(), conn: { connected: true } });
    ui(<Flyout />);
    expect(screen.getByText(text)).toBeInTheDocument();
  });

  it('shows a partner name as text, never as markup', () => {
    const s = sampleState({ connection: { state: 'connected', peer: { name: '<img src=x onerror="window.pwned=1">' } } });
    const { ui } = setup(hostAnswers, { lang: 'en', state: s, conn: { connected: true } });
    const { container } = ui(<Flyout />);
    expect(screen.getByText('Connected to <img src=x onerror="window.pwned=1">')).toBeInTheDocument();
    expect(container.querySelectorAll('img')).toHaveLength(1);
  });

  it('Escape hides the flyout and an opening moves the focus to the open button', () => {
    const { f, ui } = setup(hostAnswers, { lang: 'de', state: sampleState(), conn: { connected: true } });
    ui(<Flyout />);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(f.log.some((c) => c.cmd === 'hide_flyout')).toBe(true);
    act(() => f.emit('flyout://opened', null));
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Corvane öffnen' }));
  });
});

describe('OnScreenDisplay', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('replaces a message at once and keeps the newest 600 ms from its own arrival', async () => {
    const { f, ui } = setup();
    ui(<OnScreenDisplay />);
    await act(async () => {
      await Promise.resolve();
    });
    act(() => f.emit('osd://show', { icon: 'mic-off', text: 'Mikro stumm' }));
    expect(screen.getByRole('status')).toHaveTextContent('Mikro stumm');
    await act(() => vi.advanceTimersByTimeAsync(300));
    act(() => f.emit('osd://show', { icon: 'nonsense', text: '<b>Laptop</b>' }));
    expect(screen.getByText('<b>Laptop</b>')).toBeInTheDocument();
    expect(screen.queryByText('Mikro stumm')).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(599));
    expect(screen.queryByText('<b>Laptop</b>')).not.toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(screen.queryByRole('status')).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(200));
    expect(screen.queryByText('<b>Laptop</b>')).toBeNull();
  });

  it('draws the link glyph for an unknown icon and an empty pill for no text', async () => {
    const { f, ui } = setup();
    const { container } = ui(<OnScreenDisplay />);
    await act(async () => {
      await Promise.resolve();
    });
    act(() => f.emit('osd://show', { icon: 42 }));
    expect(container.querySelector('.osd__icon .brand-icon')).not.toBeNull();
    expect(screen.getByRole('status')).toHaveTextContent('');
  });
});
