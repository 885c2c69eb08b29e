import { Clipboard, Maximize, Mic, MousePointer2, Video, Volume2, type LucideIcon } from 'lucide-react';
import { obj, oneOf, strOrNull } from '../lib/safe';
import type { AppState } from '../store/store';
import { appStore, useT } from '../store/store';
import { TooltipHint } from '../components/ui';

export type FeatureState = 'off' | 'ready' | 'live' | 'unavailable';
const STATES: readonly FeatureState[] = ['off', 'ready', 'live', 'unavailable'];

export interface FeatureChipModel {
  feature: 'input' | 'laptop_audio' | 'mic' | 'camera' | 'clipboard' | 'focus';
  label: string;
  tip: string;
  icon: LucideIcon;
  enabled: boolean;
  state: FeatureState;
  detail: string | null;
}

export function featureChipModels(state: AppState | null, t: (key: string) => string): FeatureChipModel[] {
  const features = obj(obj(state).features);
  const base = (feature: FeatureChipModel['feature'], label: string, icon: LucideIcon) => {
    const r = obj(features[feature]);
    return { feature, label: `chip.${label}`, tip: `chip.${label}.tip`, icon, enabled: r.enabled === true, state: oneOf(r.state, STATES, 'off'), detail: strOrNull(r.detail), record: r };
  };
  const input = base('input', 'input', MousePointer2);
  const audio = base('laptop_audio', 'laptopAudio', Volume2);
  const mic = base('mic', 'mic', Mic);
  const camera = base('camera', 'camera', Video);
  const clipboard = base('clipboard', 'clipboard', Clipboard);
  const focus = base('focus', 'focus', Maximize);
  const finish = (m: ReturnType<typeof base>, detail: string | null): FeatureChipModel => {
    const { record: _record, ...rest } = m;
    return { ...rest, detail };
  };
  return [
    finish(input, input.detail),
    finish(audio, audio.record.device_missing === true ? t('warn.headset_missing') : audio.detail),
    finish(mic, mic.state === 'unavailable' ? t('chip.mic.unavailable') : mic.state === 'live' ? mic.detail : null),
    finish(camera, camera.detail),
    finish(clipboard, clipboard.detail),
    finish(focus, focus.state === 'unavailable' ? strOrNull(focus.record.unavailable_reason) : focus.detail),
  ];
}

export function FeatureChip({ model, compact = false }: { model: FeatureChipModel; compact?: boolean }) {
  const t = useT();
  const unavailable = model.state === 'unavailable';
  const label = t(model.label);
  const stateText = t(`live.${model.state}`);
  const name = `${label}: ${stateText}${model.detail ? `, ${model.detail}` : ''}`;
  const Icon = model.icon;
  const showDetail = !compact && model.detail && model.feature !== 'mic' && model.state !== 'off';
  const click = () => {
    if (unavailable) return;
    void appStore().getState().send({ type: 'set_feature', feature: model.feature, enabled: !model.enabled });
  };
  return (
    <TooltipHint
      side="bottom"
      content={
        <span className="chip-tip">
          <strong>{label}</strong>
          <span>{t(model.tip)}</span>
          {model.detail ? <em>{model.detail}</em> : null}
        </span>
      }
    >
      <button
        type="button"
        role="switch"
        aria-checked={model.enabled && !unavailable}
        aria-disabled={unavailable || undefined}
        aria-label={name}
        className={`chip chip--${model.state}${compact ? ' chip--compact' : ''}`}
        onClick={click}
      >
        <Icon size={18} aria-hidden className="chip__icon" />
        <span className="chip__text">
          <span className="chip__label">{label}</span>
          <span className="chip__state">
            <span className="dot" aria-hidden />
            {stateText}
            {showDetail ? ` · ${model.detail}` : ''}
          </span>
        </span>
        <span className="chip__track" aria-hidden>
          <span className="chip__thumb" />
        </span>
      </button>
    </TooltipHint>
  );
}
