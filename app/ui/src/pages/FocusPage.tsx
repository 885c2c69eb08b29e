import { useId, useRef, type KeyboardEvent } from 'react';
import { Play, Square } from 'lucide-react';
import { formatNumber } from '../lib/format';
import { at, bool, num, obj, oneOf, str, strOrNull } from '../lib/safe';
import type { Lang } from '../i18n';
import { useApp, useT, type AppState } from '../store/store';
import { Banner, Button, Card, PageHeader, Pill, Segmented, SelectField, SettingRow, SliderField, SwitchRow } from '../components/ui';
import { focusCta } from './dashboard';
import { deviceInfo, readScreens, type ScreenRow } from './layout';

export const FOCUS_MODES = ['full', 'split', 'window'] as const;
export type FocusMode = (typeof FOCUS_MODES)[number];
const SPLIT_PERCENTS = [33, 50, 67] as const;
const FPS_CHOICES = [0, 60, 120, 144] as const;
const CODECS = ['auto', 'hevc', 'av1', 'h264'] as const;
const CODEC_KEYS: Record<string, string> = { auto: 'common.auto', hevc: 'focus.codecHevc', av1: 'focus.codecAv1', h264: 'focus.codecH264' };
const MODE_KEYS: Record<FocusMode, string> = { full: 'focus.modeFull', split: 'focus.modeSplit', window: 'focus.modeWindow' };
/** The preview's size when no PC screen is known. */
export const FALLBACK_PREVIEW = { w: 5120, h: 1440 };

/** The PC's screens (those not of the laptop), in the agent's order. */
export function pcScreens(state: AppState | null): ScreenRow[] {
  const laptop = deviceInfo(state).laptopId;
  return readScreens(at(state, 'screens.screens')).filter((s) => s.device_id !== laptop);
}

/** The configured monitor (which may be gone), else the primary PC screen, else the first. */
export function targetScreen(screens: ScreenRow[], targetMonitor: number): ScreenRow | null {
  if (targetMonitor >= 0) return screens[targetMonitor] ?? null;
  return screens.find((s) => s.primary) ?? screens[0] ?? null;
}

export function previewSize(target: ScreenRow | null): { w: number; h: number } {
  return target && target.w > 0 && target.h > 0 ? { w: target.w, h: target.h } : FALLBACK_PREVIEW;
}

/** The laptop's and the PC's widths of a monitor `w` wide. */
export function previewSplit(w: number, mode: FocusMode, percent: number): { laptop: number; pc: number; share: number } {
  const share = mode === 'split' ? percent : 100;
  const laptop = Math.round((w * share) / 100);
  return { laptop, pc: w - laptop, share };
}

export interface FocusSection {
  mode: FocusMode;
  split_side: 'left' | 'right';
  split_percent: number;
  target_monitor: number;
  fps: number;
  codec: string;
  bitrate_auto: boolean;
  bitrate_kbps: number;
  yuv444: boolean;
  disable_internal_display: boolean;
  lid_auto: boolean;
  lid_do_nothing: boolean;
}

export function readFocus(config: unknown): FocusSection {
  const f = obj(obj(config).focus);
  return {
    mode: oneOf(f.mode, FOCUS_MODES, 'full'),
    split_side: oneOf(f.split_side, ['left', 'right'] as const, 'right'),
    split_percent: num(f.split_percent, 50),
    target_monitor: num(f.target_monitor, -1),
    fps: num(f.fps),
    codec: str(f.codec, 'auto'),
    bitrate_auto: bool(f.bitrate_auto, true),
    bitrate_kbps: num(f.bitrate_kbps, 120000),
    yuv444: bool(f.yuv444),
    disable_internal_display: bool(f.disable_internal_display, true),
    lid_auto: bool(f.lid_auto),
    lid_do_nothing: bool(f.lid_do_nothing),
  };
}

export function FocusPreview({ w, h, mode, side, percent }: { w: number; h: number; mode: FocusMode; side: 'left' | 'right'; percent: number }) {
  const t = useT();
  const name = t(MODE_KEYS[mode]);
  const split = previewSplit(w, mode, percent);
  const size = (x: number) => t('focus.previewNative', { w: x, h });
  const laptop = (label: string | null) => (
    <div className="fp-area fp-area--laptop" style={mode === 'split' ? { flexGrow: split.share } : undefined}>
      <span className="fp-area__name">{t('focus.previewLaptop')}</span>
      {label ? <span className="fp-area__size">{label}</span> : null}
    </div>
  );
  let screen;
  if (mode === 'full') screen = laptop(size(w));
  else if (mode === 'split') {
    const pc = (
      <div className="fp-area fp-area--pc" style={{ flexGrow: 100 - split.share }}>
        <span className="fp-area__name">{t('focus.previewPc')}</span>
        <span className="fp-area__size">{size(split.pc)}</span>
      </div>
    );
    const l = laptop(size(split.laptop));
    screen = side === 'left' ? <>{l}{pc}</> : <>{pc}{l}</>;
  } else
    screen = (
      <div className="fp-area fp-area--pc fp-area--fill">
        <div className="fp-window">
          <div className="fp-window__bar" />
          {laptop(null)}
        </div>
      </div>
    );
  return (
    <figure className="fp">
      <div className="fp-monitor" role="img" aria-label={t('focus.previewAlt', { mode: name })} style={{ aspectRatio: `${w} / ${h}` }}>
        <div className="fp-screen">{screen}</div>
      </div>
      <div className="fp-stand" aria-hidden />
      <figcaption className="fp-caption muted">
        {size(w)} · {name}
      </figcaption>
    </figure>
  );
}

export function liveStatRows(stats: unknown, lang: Lang): [string, string][] {
  const s = obj(stats);
  const n = (k: string, digits: number) => formatNumber(num(s[k]), lang, digits);
  return [
    ['focus.stat.fps', String(num(s.fps))],
    ['focus.stat.bitrate', `${formatNumber(num(s.bitrate_kbps) / 1000, lang, 0)} Mbit/s`],
    ['focus.stat.loss', `${n('loss_pct', 1)} %`],
    ['focus.stat.encode', `${n('encode_ms', 1)} ms`],
    ['focus.stat.network', `${n('network_ms', 1)} ms`],
    ['focus.stat.decode', `${n('decode_ms', 1)} ms`],
    ['focus.stat.total', `${n('total_ms', 1)} ms`],
  ];
}

export function FocusLiveStats({ stats }: { stats: unknown }) {
  const t = useT();
  const lang = useApp((s) => s.lang);
  return (
    <div role="group" aria-label={t('focus.liveStats')} className="fp-stats">
      <dl className="facts">
        {liveStatRows(stats, lang).map(([k, v]) => (
          <div key={k} className="facts__pair">
            <dt>{t(k)}</dt>
            <dd>{v}</dd>
          </div>
        ))}
      </dl>
    </div>
  );
}

function ModeGlyph({ mode }: { mode: FocusMode }) {
  return (
    <svg className="mode-glyph" viewBox="0 0 40 26" width={40} height={26} aria-hidden>
      <rect x={1} y={1} width={38} height={24} rx={3} className="mode-glyph__frame" />
      {mode === 'full' ? <rect x={3} y={3} width={34} height={20} rx={2} className="mode-glyph__on" /> : null}
      {mode === 'split' ? (
        <>
          <rect x={3} y={3} width={16.5} height={20} rx={2} className="mode-glyph__on" />
          <rect x={20.5} y={3} width={16.5} height={20} rx={2} className="mode-glyph__dim" />
        </>
      ) : null}
      {mode === 'window' ? (
        <>
          <rect x={3} y={3} width={34} height={20} rx={2} className="mode-glyph__dim" />
          <rect x={12} y={8} width={16} height={10} rx={1.5} className="mode-glyph__on" />
        </>
      ) : null}
    </svg>
  );
}

function ModeCards({ value, onChange }: { value: FocusMode; onChange: (mode: FocusMode) => void }) {
  const t = useT();
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const id = useId();
  // One stop in the tab order; the arrow keys move the choice, as in any radio group.
  const onKey = (e: KeyboardEvent, i: number) => {
    const step = e.key === 'ArrowRight' || e.key === 'ArrowDown' ? 1 : e.key === 'ArrowLeft' || e.key === 'ArrowUp' ? -1 : 0;
    if (!step) return;
    e.preventDefault();
    const next = (i + step + FOCUS_MODES.length) % FOCUS_MODES.length;
    onChange(FOCUS_MODES[next]!);
    refs.current[next]?.focus();
  };
  return (
    <div className="mode-cards" role="radiogroup" aria-label={t('focus.mode')}>
      {FOCUS_MODES.map((m, i) => (
        <button
          key={m}
          ref={(el) => {
            refs.current[i] = el;
          }}
          type="button"
          role="radio"
          aria-checked={value === m}
          tabIndex={value === m ? 0 : -1}
          className={value === m ? 'mode-card mode-card--on' : 'mode-card'}
          onClick={() => onChange(m)}
          onKeyDown={(e) => onKey(e, i)}
          aria-labelledby={`${id}-${m}`}
          aria-describedby={`${id}-${m}-hint`}
        >
          <ModeGlyph mode={m} />
          <span className="mode-card__title" id={`${id}-${m}`}>
            {t(MODE_KEYS[m])}
          </span>
          <span className="mode-card__hint" id={`${id}-${m}-hint`}>
            {t(`${MODE_KEYS[m]}Hint`)}
          </span>
        </button>
      ))}
    </div>
  );
}

export function FocusPage() {
  const t = useT();
  const state = useApp((s) => s.state);
  const config = useApp((s) => s.config);
  const update = useApp((s) => s.updateConfig);
  const send = useApp((s) => s.send);
  if (!state || !config) return null;

  const f = readFocus(config);
  const feature = obj(obj(state.features).focus);
  const unavailable = feature.state === 'unavailable';
  const cta = focusCta(state, f.mode);
  const screens = pcScreens(state);
  const size = previewSize(targetScreen(screens, f.target_monitor));
  const stats = cta.active && feature.stats !== null && typeof feature.stats === 'object' ? feature.stats : null;
  const set = (key: keyof FocusSection, value: unknown) =>
    update((c) => {
      c.focus = { ...obj(c.focus), [key]: value };
    });

  return (
    <>
      <PageHeader
        title={t('focus.title')}
        subtitle={t('focus.subtitle')}
        actions={
          <Button
            variant={cta.active ? 'secondary' : 'accent'}
            icon={cta.active ? <Square size={16} aria-hidden /> : <Play size={16} aria-hidden />}
            loading={cta.busy}
            disabled={cta.disabled}
            onClick={() => void send({ type: 'set_focus', mode: cta.active ? 'off' : f.mode })}
          >
            {cta.active ? t('focus.stop') : t('focus.start')}
          </Button>
        }
      />
      {unavailable ? (
        <Banner tone="warn" title={t('focus.unavailableTitle')}>
          {strOrNull(feature.unavailable_reason)}
        </Banner>
      ) : null}
      <Card title={t('focus.preview')} actions={cta.active ? <Pill tone="accent">{t('live.live')}</Pill> : null}>
        <FocusPreview w={size.w} h={size.h} mode={f.mode} side={f.split_side} percent={f.split_percent} />
        {stats ? <FocusLiveStats stats={stats} /> : null}
      </Card>
      <Card title={t('focus.mode')}>
        <ModeCards value={f.mode} onChange={(m) => set('mode', m)} />
        {f.mode === 'split' ? (
          <>
            <SettingRow title={t('focus.splitSide')}>
              <Segmented
                ariaLabel={t('focus.splitSide')}
                value={f.split_side}
                onChange={(v) => set('split_side', v)}
                options={[
                  { value: 'left', label: t('focus.left') },
                  { value: 'right', label: t('focus.right') },
                ]}
              />
            </SettingRow>
            <SettingRow title={t('focus.splitWidth')}>
              <Segmented
                ariaLabel={t('focus.splitWidth')}
                value={String(f.split_percent)}
                onChange={(v) => set('split_percent', Number(v))}
                options={SPLIT_PERCENTS.map((p) => ({ value: String(p), label: `${p} %` }))}
              />
            </SettingRow>
          </>
        ) : null}
      </Card>
      <Card title={t('focus.display')}>
        <SettingRow title={t('focus.monitor')}>
          <SelectField
            width={320}
            ariaLabel={t('focus.monitor')}
            value={String(f.target_monitor)}
            onChange={(v) => set('target_monitor', Number(v))}
            options={[
              { value: '-1', label: t('focus.monitorCursor') },
              ...screens.map((s, i) => ({ value: String(i), label: t('focus.monitorN', { n: i + 1, name: `${s.name} (${s.w} × ${s.h})` }) })),
            ]}
          />
        </SettingRow>
        <SettingRow title={t('focus.resolution')} description={t('focus.resolutionAuto')} />
        <SettingRow title={t('focus.fps')}>
          <SelectField
            width={240}
            ariaLabel={t('focus.fps')}
            value={String(f.fps)}
            onChange={(v) => set('fps', Number(v))}
            options={FPS_CHOICES.map((n) => ({ value: String(n), label: n === 0 ? t('focus.fpsAuto') : t('focus.fpsValue', { n }) }))}
          />
        </SettingRow>
        <SwitchRow title={t('focus.disableInternal')} description={t('focus.disableInternalHint')} checked={f.disable_internal_display} onChange={(v) => set('disable_internal_display', v)} />
      </Card>
      <Card title={t('focus.advanced')}>
        <SettingRow title={t('focus.codec')}>
          <SelectField
            width={240}
            ariaLabel={t('focus.codec')}
            value={f.codec}
            onChange={(v) => set('codec', v)}
            options={CODECS.map((c) => ({ value: c, label: t(CODEC_KEYS[c]!) }))}
          />
        </SettingRow>
        <SettingRow title={t('focus.quality')}>
          <Segmented
            ariaLabel={t('focus.quality')}
            value={f.bitrate_auto ? 'auto' : 'manual'}
            onChange={(v) => set('bitrate_auto', v === 'auto')}
            options={[
              { value: 'auto', label: t('focus.qualityAuto') },
              { value: 'manual', label: t('focus.qualityManual') },
            ]}
          />
        </SettingRow>
        {!f.bitrate_auto ? (
          <SettingRow title={t('focus.bitrate')}>
            <SliderField
              width={280}
              min={5}
              max={400}
              step={5}
              ariaLabel={t('focus.bitrate')}
              value={Math.round(f.bitrate_kbps / 1000)}
              format={(v) => t('common.mbit', { n: v })}
              onChange={(v) => set('bitrate_kbps', v * 1000)}
            />
          </SettingRow>
        ) : null}
        <SwitchRow title={t('focus.yuv444')} description={t('focus.yuv444Hint')} checked={f.yuv444} onChange={(v) => set('yuv444', v)} />
      </Card>
      <Card title={t('focus.laptopAutomation')}>
        <SwitchRow title={t('focus.lidAuto')} description={t('focus.lidAutoHint')} checked={f.lid_auto} onChange={(v) => set('lid_auto', v)} />
        <SwitchRow title={t('focus.lidNothing')} description={t('focus.lidNothingHint')} checked={f.lid_do_nothing} onChange={(v) => set('lid_do_nothing', v)} />
      </Card>
    </>
  );
}
