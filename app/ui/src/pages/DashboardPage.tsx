import { useId } from 'react';
import { ArrowRightLeft, ExternalLink, Lock, LockOpen, Mic, Play, Square, Video } from 'lucide-react';
import { hostInterface } from '../host';
import { formatMs, formatUptime } from '../lib/format';
import { DOWNLOAD_PAGE } from '../lib/links';
import { arr, bool, numOrNull, obj, str, strOrNull } from '../lib/safe';
import { useApp, useT } from '../store/store';
import { Banner, BrandIcon, Button, Card, PageHeader, Pill, Sparkline } from '../components/ui';
import { FeatureChip, featureChipModels } from '../surfaces/chips';
import { dashboardModel, focusCta, linkColour } from './dashboard';

const CURVE = 'M4 40 C 70 40, 90 14, 160 14 S 250 40, 316 40';
// Asked once, when the page loads.
const REDUCED_MOTION = typeof window !== 'undefined' && !!window.matchMedia?.('(prefers-reduced-motion: reduce)').matches;

export function DevicePairGraphic() {
  const t = useT();
  const lang = useApp((s) => s.lang);
  const state = useApp((s) => s.state);
  const m = dashboardModel(state);
  const device = obj(state?.device);
  const connection = obj(state?.connection);
  const connState = str(connection.state, 'idle');
  const own = str(device.name);
  const left = m.thisIsLaptop ? m.partnerName ?? t('common.pc') : own;
  const right = m.thisIsLaptop ? own : m.partnerName ?? t('common.laptop');
  const rtt = numOrNull(connection.rtt_us);
  const dot = connState === 'connected' ? 'dot--good' : connState === 'degraded' ? 'dot--warn' : '';
  return (
    <div className="pair-graphic" style={{ ['--link' as string]: linkColour(state) }}>
      <div className="pair-graphic__device">
        <div className="pair-graphic__frame">
          <BrandIcon kind="monitor" size={104} />
        </div>
        <div className="pair-graphic__name">{left}</div>
        <div className="muted">{m.thisIsLaptop ? t('dash.roleInput') : t('common.thisDevice')}</div>
      </div>
      <div className="pair-graphic__link">
        <svg viewBox="0 0 320 60" preserveAspectRatio="none" height={60} width="100%" aria-hidden className={m.connected ? 'link-curve link-curve--on' : 'link-curve'}>
          <path d={CURVE} fill="none" strokeWidth={3} strokeLinecap="round" strokeDasharray={m.connected ? undefined : '2 9'} />
          <circle cx={4} cy={40} r={5} />
          <circle cx={316} cy={40} r={5} />
          {m.connected && !REDUCED_MOTION ? (
            <circle r={5} className="link-curve__runner">
              <animateMotion dur="2.2s" repeatCount="indefinite" path={CURVE} />
            </circle>
          ) : null}
        </svg>
        <div className="pair-graphic__badge">
          <span className={`dot ${dot}`} aria-hidden />
          <span>{t(`conn.${connState}`)}</span>
          {m.connected && rtt !== null ? <span> · {formatMs(rtt, lang)} ms</span> : null}
        </div>
      </div>
      <div className="pair-graphic__device">
        <div className="pair-graphic__frame">
          <BrandIcon kind="laptop" size={104} />
        </div>
        <div className="pair-graphic__name">{right}</div>
        <div className="muted">{m.thisIsLaptop ? t('common.thisDevice') : t('dash.roleStream')}</div>
      </div>
    </div>
  );
}

export function FocusCallToAction() {
  const t = useT();
  const state = useApp((s) => s.state);
  const config = useApp((s) => s.config);
  const send = useApp((s) => s.send);
  const hintId = useId();
  const cta = focusCta(state, obj(config?.focus).mode);
  const focus = obj(obj(state?.features).focus);
  const hint = cta.hint ? ('key' in cta.hint ? t(cta.hint.key) : cta.hint.text) : null;
  let line: string = t(cta.mode);
  const width = numOrNull(focus.width);
  if (!hint && cta.active && width !== null) {
    line = `${t(cta.mode)} · ${width}×${numOrNull(focus.height) ?? 0}@${numOrNull(focus.fps) ?? 0}Hz · ${str(focus.codec).toUpperCase()}`;
  }
  return (
    <div className="focus-cta">
      <Button
        variant={cta.active ? 'secondary' : 'accent'}
        className="btn--lg focus-cta__button"
        icon={cta.active ? <Square size={18} aria-hidden /> : <Play size={18} aria-hidden />}
        loading={cta.busy}
        disabled={cta.disabled}
        aria-describedby={hint ? hintId : undefined}
        onClick={() => void send({ type: 'set_focus', mode: cta.active ? 'off' : str(obj(config?.focus).mode, 'full') })}
      >
        {t(cta.label)}
      </Button>
      <p className="muted focus-cta__line" id={hint ? hintId : undefined}>
        {hint ?? line}
      </p>
    </div>
  );
}

export function DashboardPage() {
  const t = useT();
  const lang = useApp((s) => s.lang);
  const state = useApp((s) => s.state);
  const send = useApp((s) => s.send);
  const navigate = useApp((s) => s.navigate);
  const chipsId = useId();
  if (!state) return null;
  const m = dashboardModel(state);
  const connection = obj(state.connection);
  const device = obj(state.device);
  const update = obj(state.update);
  const features = obj(state.features);
  const since = numOrNull(connection.since_unix_ms);
  const available = strOrNull(update.available);
  const partner = m.partnerName ?? t('common.otherDevice');
  const own = str(device.name);
  const locked = bool(state.cursor_locked);
  const rtt = numOrNull(connection.rtt_us);
  const link = connection.link === 'wired' || connection.link === 'wireless' ? connection.link : 'unknown';
  const audioLatency = numOrNull(obj(features.laptop_audio).latency_ms);
  const peerVersion = strOrNull(connection.peer_version);
  const live = (f: string) => {
    const r = obj(features[f]);
    return r.state === 'live' ? strOrNull(r.detail) : null;
  };
  const micDetail = live('mic');
  const camDetail = live('camera');

  return (
    <>
      <PageHeader title={t('dash.title')} subtitle={t('dash.subtitle')} />
      {m.hasPartner ? (
        <Card className="dash-hero">
          <DevicePairGraphic />
          {m.connected && since ? <p className="muted dash-hero__since">{t('dash.since', { time: formatUptime(since) })}</p> : null}
        </Card>
      ) : (
        <Card className="dash-empty">
          <div className="dash-empty__glyphs">
            <BrandIcon kind="monitor" size={72} />
            <BrandIcon kind="link" size={40} />
            <BrandIcon kind="laptop" size={72} />
          </div>
          <h2 className="t-h2">{t('dash.noPeerTitle')}</h2>
          <p className="muted">{t('dash.noPeerBody')}</p>
          <Button variant="primary" onClick={() => navigate('settings')}>
            {t('dash.pair')}
          </Button>
        </Card>
      )}
      {available ? (
        <Banner
          tone="info"
          title={t('dash.updateAvailable', { version: available })}
          action={
            <Button size="sm" variant="primary" icon={<ExternalLink size={14} aria-hidden />} onClick={() => void hostInterface().openUrl(strOrNull(update.url) ?? DOWNLOAD_PAGE).catch(() => {})}>
              {t('settings.openRelease')}
            </Button>
          }
        >
          {t('dash.updateAvailableHint', { current: str(update.current) })}
        </Banner>
      ) : null}
      {m.latencyWarning ? <Banner tone="info" title={t('dash.inputLatencyHint', { n: formatMs(m.p95Us, lang), limit: m.latencyLimitMs })} /> : null}
      <h2 className="t-h2 section-head" id={chipsId}>
        {t('dash.chips')}
      </h2>
      <div className="chip-grid" role="group" aria-labelledby={chipsId}>
        {featureChipModels(state, t).map((model) => (
          <FeatureChip key={model.feature} model={model} />
        ))}
      </div>
      {micDetail ? (
        <p className="status-line">
          <Mic size={16} aria-hidden /> {micDetail}
        </p>
      ) : null}
      {camDetail ? (
        <p className="status-line">
          <Video size={16} aria-hidden /> {camDetail}
        </p>
      ) : null}
      <div className="dash-grid">
        <Card>
          <FocusCallToAction />
          <div className="row">
            <div className="row__text">
              <div className="row__title">{t('dash.location')}</div>
              <div className="row__desc">{m.remote ? t('dash.locationThere', { name: partner }) : t('dash.locationHere', { name: own })}</div>
            </div>
            <div className="row__buttons">
              <Button size="sm" icon={<ArrowRightLeft size={14} aria-hidden />} disabled={!m.connected} onClick={() => void send({ type: 'jump_to_other_device' })}>
                {m.remote ? t('dash.jumpBack', { name: own }) : t('dash.jump', { name: partner })}
              </Button>
              <Button
                size="sm"
                variant={locked ? 'primary' : 'secondary'}
                aria-pressed={locked}
                icon={locked ? <Lock size={14} aria-hidden /> : <LockOpen size={14} aria-hidden />}
                disabled={!m.connected}
                onClick={() => void send({ type: 'set_cursor_lock', locked: !locked })}
              >
                {locked ? t('dash.unlock') : t('dash.lock')}
              </Button>
            </div>
          </div>
        </Card>
        <Card
          title={t('dash.quality')}
          actions={m.connected ? <Pill tone={m.quality === 'poor' ? 'danger' : m.quality === 'fair' ? 'warn' : 'primary'}>{t(`quality.${m.quality}`)}</Pill> : null}
        >
          <Sparkline values={arr(obj(state.metrics).rtt_history_us).filter((v): v is number => typeof v === 'number')} width={260} height={56} label={t('dash.sparkline')} />
          <dl className="facts">
            <dt>{t('dash.rtt')}</dt>
            <dd>{m.connected ? `${formatMs(rtt, lang)} ms` : '–'}</dd>
            <dt>{t('dash.link')}</dt>
            <dd>{m.connected ? t(`link.${link}`) : '–'}</dd>
            <dt>{t('dash.audioLatency')}</dt>
            <dd>{m.connected && audioLatency !== null ? `${Math.round(audioLatency)} ms` : '–'}</dd>
            <dt>{t('dash.peerVersion')}</dt>
            <dd>{peerVersion ?? '–'}</dd>
          </dl>
        </Card>
      </div>
      {m.recent.length > 0 ? (
        <Card
          title={t('dash.recent')}
          actions={
            <Button size="sm" variant="ghost" onClick={() => navigate('files')}>
              {t('nav.files')}
            </Button>
          }
        >
          <ul className="recent">
            {m.recent.map((r, i) => (
              <li key={str(r.id) || i}>
                <span>{str(r.name)}</span> <span className="muted">{r.direction === 'send' ? t('files.sent') : t('files.received')}</span>
              </li>
            ))}
          </ul>
        </Card>
      ) : null}
    </>
  );
}
