import { useEffect, useState, type ReactNode } from 'react';
import { Mic, Play, RefreshCw, Speaker, Video } from 'lucide-react';
import { arr, bool, num, numOrNull, obj, oneOf, str, strOrNull } from '../lib/safe';
import { useApp, useT } from '../store/store';
import {
  Banner, Button, Card, KeyCaps, LevelMeter, PageHeader, Pill, Segmented, SelectField, SettingRow, SliderField, SwitchRow, type Option,
} from '../components/ui';
import { isConnected } from './dashboard';
import { effectiveHotkeys, hotkeyDisplayParts } from './hotkeys';

/** The select value that stands for "the system's choice", stored as the empty text. */
export const DEFAULT_DEVICE = '__default__';
const LIVE_STATES = ['off', 'ready', 'live', 'unavailable'] as const;
type LiveState = (typeof LIVE_STATES)[number];
const AUDIO_CODECS = ['auto', 'pcm', 'opus'] as const;

export interface Endpoint {
  id: string;
  name: string;
  is_virtual: boolean;
}

export function readEndpoints(v: unknown): Endpoint[] {
  return arr(v)
    .map(obj)
    .map((d) => ({ id: str(d.id), name: str(d.name), is_virtual: bool(d.is_virtual) }))
    .filter((d) => d.id !== '');
}

/** The camera list of a `list_cameras` reply; a missing list counts as empty. */
export function readCameras(reply: unknown): { id: string; name: string }[] {
  return arr(obj(reply).cameras)
    .map(obj)
    .map((c) => ({ id: str(c.id), name: str(c.name) }))
    .filter((c) => c.id !== '');
}

/** The select value of a configured device: an empty one is the system's choice. */
export function deviceValue(configured: unknown): string {
  const v = str(configured);
  return v === '' ? DEFAULT_DEVICE : v;
}

/** What a chosen select value stores. */
export function storedDevice(value: string): string {
  return value === DEFAULT_DEVICE ? '' : value;
}

export function endpointOptions(defaultLabel: string, endpoints: Endpoint[], virtualTag: string): Option[] {
  return [
    { value: DEFAULT_DEVICE, label: defaultLabel },
    ...endpoints.map((e) => ({ value: e.id, label: e.is_virtual ? `${e.name} (${virtualTag})` : e.name })),
  ];
}

function liveState(feature: unknown): LiveState {
  return oneOf(obj(feature).state, LIVE_STATES, 'off');
}

function StatusPill({ feature, warnUnavailable = false }: { feature: unknown; warnUnavailable?: boolean }) {
  const t = useT();
  const s = liveState(feature);
  const tone = s === 'live' ? 'accent' : s === 'unavailable' && warnUnavailable ? 'warn' : 'neutral';
  return <Pill tone={tone}>{t(`live.${s}`)}</Pill>;
}

function ReloadButton({ onClick }: { onClick: () => void }) {
  const t = useT();
  return (
    <Button size="sm" variant="ghost" icon={<RefreshCw size={14} aria-hidden />} onClick={onClick}>
      {t('audio.refresh')}
    </Button>
  );
}

function Controls({ inert, label, children }: { inert: boolean; label: string; children: ReactNode }) {
  // Shown but out of reach: greyed, announced as disabled, and taking no pointer.
  return inert ? (
    <div role="group" aria-label={label} aria-disabled="true" className="card--soon">
      {children}
    </div>
  ) : (
    <>{children}</>
  );
}

export function AudioPage() {
  const t = useT();
  const lang = useApp((s) => s.lang);
  const state = useApp((s) => s.state);
  const config = useApp((s) => s.config);
  const audioDevices = useApp((s) => s.audioDevices);
  const update = useApp((s) => s.updateConfig);
  const send = useApp((s) => s.send);
  const [cameras, setCameras] = useState<{ id: string; name: string }[]>([]);

  const listCameras = async (silent: boolean) => {
    const reply = await send({ type: 'list_cameras' }, { silent });
    if (reply !== undefined) setCameras(readCameras(reply));
  };

  useEffect(() => {
    void send({ type: 'list_audio_devices' }, { silent: true });
    void listCameras(true);
    // Asked again each time the page is shown.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  if (!state || !config) return null;

  const connected = isConnected(state);
  const features = obj(state.features);
  const la = obj(features.laptop_audio);
  const mic = obj(features.mic);
  const cam = obj(features.camera);
  const headsetDevice = bool(obj(state.device).headset_sink, true);
  const audio = obj(config.audio);
  const out = obj(audio.laptop_to_pc);
  const inp = obj(audio.mic_to_laptop);
  const camera = obj(config.camera);
  const setIn = (path: ['audio', string] | ['camera'], key: string, value: unknown) =>
    update((c) => {
      if (path[0] === 'camera') c.camera = { ...obj(c.camera), [key]: value };
      else {
        const a = obj(c.audio);
        c.audio = { ...a, [path[1]]: { ...obj(a[path[1]]), [key]: value } };
      }
    });
  const setOut = (key: string, value: unknown) => setIn(['audio', 'laptop_to_pc'], key, value);
  const setMic = (key: string, value: unknown) => setIn(['audio', 'mic_to_laptop'], key, value);
  const setCam = (key: string, value: unknown) => setIn(['camera'], key, value);

  const render = readEndpoints(audioDevices?.render);
  const capture = readEndpoints(audioDevices?.capture);
  const outMuted = bool(out.mute);
  const codec = oneOf(out.codec, AUDIO_CODECS, 'auto');
  const latency = numOrNull(la.latency_ms);
  const liveCodec = str(la.codec);

  const micUnavailable = liveState(mic) === 'unavailable';
  const micMuted = bool(inp.mute);
  const micDetail = liveState(mic) === 'live' ? strOrNull(mic.detail) : null;
  const micKeys = hotkeyDisplayParts(effectiveHotkeys(config.hotkeys).mic_mute, lang);

  const camState = liveState(cam);
  const camDetail = strOrNull(cam.detail);
  const camPaused = bool(camera.mute);
  let camText: string | null = null;
  const resolution = strOrNull(cam.resolution);
  if (camState === 'live' && resolution) {
    const fps = numOrNull(cam.fps);
    camText = t('audio.cameraNow', { res: resolution, fps: fps === null ? '–' : Math.round(fps) });
  }

  return (
    <>
      <PageHeader title={t('audio.title')} subtitle={t('audio.subtitle')} />
      {!headsetDevice ? <Banner tone="info" title={t('audio.notHeadsetDevice')} /> : null}

      <Card icon={<Speaker size={20} aria-hidden />} title={t('audio.laptopToHeadset')} subtitle={t('audio.laptopToHeadsetSub')} actions={<StatusPill feature={la} />}>
        {bool(la.device_missing) ? (
          <Banner tone="warn" title={t('warn.headset_missing')}>
            {t('audio.deviceMissing')}
          </Banner>
        ) : null}
        <SettingRow title={t('audio.output')}>
          <div className="row__buttons">
            <SelectField
              width={340}
              ariaLabel={t('audio.output')}
              value={deviceValue(out.output_device)}
              onChange={(v) => setOut('output_device', storedDevice(v))}
              options={endpointOptions(t('audio.systemDefault'), render, t('audio.virtualTag'))}
            />
            <ReloadButton onClick={() => void send({ type: 'list_audio_devices' })} />
          </div>
        </SettingRow>
        <SettingRow title={t('audio.volume')}>
          <SliderField
            min={0}
            max={150}
            step={1}
            ariaLabel={t('audio.volume')}
            value={Math.round(num(out.volume, 1) * 100)}
            format={(v) => `${v} %`}
            onChange={(v) => setOut('volume', v / 100)}
          />
        </SettingRow>
        <SwitchRow title={t('audio.muteLocal')} description={t('audio.muteLocalHint')} checked={bool(out.mute_local_output, true)} onChange={(v) => setOut('mute_local_output', v)} />
        <SwitchRow title={t('audio.mute')} checked={outMuted} onChange={(v) => setOut('mute', v)} />
        <SettingRow title={t('audio.level')}>
          <div className="level-row">
            <LevelMeter level={num(la.level)} label={t('audio.level')} dim={outMuted || !connected} />
            {outMuted ? <Pill tone="warn">{t('audio.mutedNow')}</Pill> : null}
            <span className="level-row__latency">{connected && latency !== null ? t('audio.latencyValue', { n: Math.round(latency) }) : '–'}</span>
          </div>
        </SettingRow>
        <SettingRow title={t('audio.codec')} description={t('audio.codecHint')}>
          <div className="row__buttons">
            {connected && liveCodec ? <Pill tone="primary">{t('audio.codecNow', { codec: liveCodec.toUpperCase() })}</Pill> : null}
            <Segmented
              ariaLabel={t('audio.codec')}
              value={codec}
              onChange={(v) => setOut('codec', v)}
              options={[
                { value: 'auto', label: t('audio.codecAuto') },
                { value: 'pcm', label: t('audio.codecPcm') },
                { value: 'opus', label: t('audio.codecOpus') },
              ]}
            />
          </div>
        </SettingRow>
        {codec !== 'pcm' ? (
          <SettingRow title={t('audio.opusBitrate')}>
            <SliderField
              min={32}
              max={320}
              step={8}
              ariaLabel={t('audio.opusBitrate')}
              value={num(out.opus_bitrate_kbps, 160)}
              format={(v) => `${v} kbit/s`}
              onChange={(v) => setOut('opus_bitrate_kbps', v)}
            />
          </SettingRow>
        ) : null}
        <SettingRow title={t('audio.testTone')} description={t('audio.testToneHint')}>
          <Button size="sm" icon={<Play size={14} aria-hidden />} disabled={!connected} aria-label={t('audio.testTone')} title={t('audio.testTone')} onClick={() => void send({ type: 'play_test_tone' })} />
        </SettingRow>
      </Card>

      <Card
        icon={<Mic size={20} aria-hidden />}
        title={t('audio.micTitle')}
        subtitle={t('audio.micSub')}
        actions={micUnavailable ? <Pill tone="warn">{t('common.comingSoon')}</Pill> : <StatusPill feature={mic} />}
      >
        {micUnavailable ? (
          <Banner tone="info" title={t('audio.micUnavailableTitle')}>
            {t('audio.micUnavailableBody')}
          </Banner>
        ) : null}
        <Controls inert={micUnavailable} label={t('audio.micTitle')}>
          <SettingRow title={t('audio.input')} disabled={micUnavailable}>
            <SelectField
              width={340}
              ariaLabel={t('audio.input')}
              disabled={micUnavailable}
              value={deviceValue(inp.input_device)}
              onChange={(v) => setMic('input_device', storedDevice(v))}
              options={endpointOptions(t('audio.defaultComm'), capture, t('audio.virtualTag'))}
            />
          </SettingRow>
          <SettingRow title={t('audio.level')} description={micDetail ?? undefined} disabled={micUnavailable}>
            <LevelMeter level={num(mic.level)} label={t('audio.level')} dim={micUnavailable || micMuted} />
          </SettingRow>
          <SwitchRow
            title={t('audio.mute')}
            description={
              <span className="hotkey-hint">
                {t('audio.micHotkey', { keys: '' })} <KeyCaps parts={micKeys} />
              </span>
            }
            checked={micMuted}
            disabled={micUnavailable}
            onChange={(v) => setMic('mute', v)}
          />
          <SwitchRow title={t('audio.micOnlyWhenUsed')} description={t('audio.micOnlyWhenUsedHint')} checked={bool(inp.only_when_used, true)} disabled={micUnavailable} onChange={(v) => setMic('only_when_used', v)} />
          <SwitchRow title={t('audio.micSetDefault')} description={t('audio.micSetDefaultHint')} checked={bool(inp.set_as_default, true)} disabled={micUnavailable} onChange={(v) => setMic('set_as_default', v)} />
        </Controls>
      </Card>

      <Card icon={<Video size={20} aria-hidden />} title={t('audio.cameraTitle')} subtitle={t('audio.cameraSub')} actions={<StatusPill feature={cam} warnUnavailable />}>
        {camDetail && (camState === 'unavailable' || camState === 'live' || camPaused) ? (
          <Banner tone="info" title={camDetail}>
            {camText}
          </Banner>
        ) : null}
        <SwitchRow title={t('audio.cameraOn')} description={t('audio.cameraOnlyWhenUsed')} checked={bool(camera.enabled, true)} onChange={(v) => setCam('enabled', v)} />
        {headsetDevice ? (
          <>
            <SettingRow title={t('audio.cameraDevice')}>
              <div className="row__buttons">
                <SelectField
                  width={340}
                  ariaLabel={t('audio.cameraDevice')}
                  value={deviceValue(camera.input_device)}
                  onChange={(v) => setCam('input_device', storedDevice(v))}
                  options={[{ value: DEFAULT_DEVICE, label: t('audio.cameraFirst') }, ...cameras.map((c) => ({ value: c.id, label: c.name }))]}
                />
                <ReloadButton onClick={() => void listCameras(false)} />
              </div>
            </SettingRow>
            <SwitchRow title={t('audio.cameraPause')} description={t('audio.cameraPauseHint')} checked={camPaused} disabled={camState === 'unavailable'} onChange={(v) => setCam('mute', v)} />
          </>
        ) : null}
      </Card>
    </>
  );
}
