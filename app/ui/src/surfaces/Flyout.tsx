import { useEffect, useRef } from 'react';
import { ExternalLink, Play, Square } from 'lucide-react';
import { hostInterface } from '../host';
import { formatMs } from '../lib/format';
import { obj, str } from '../lib/safe';
import { appStore, useApp, useT } from '../store/store';
import { Button } from '../components/ui';
import { Toaster } from '../shell/Toaster';
import { FeatureChip, featureChipModels } from './chips';

export function Flyout() {
  const t = useT();
  const lang = useApp((s) => s.lang);
  const state = useApp((s) => s.state);
  const connected = useApp((s) => s.conn.connected);
  const config = useApp((s) => s.config);
  const openRef = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    const host = hostInterface();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') void host.hideFlyout();
    };
    window.addEventListener('keydown', onKey);
    const off = host.onFlyoutOpened(() => openRef.current?.focus());
    return () => {
      window.removeEventListener('keydown', onKey);
      off();
    };
  }, []);

  const connection = obj(state?.connection);
  const cstate = str(connection.state, 'idle');
  const linked = connected && (cstate === 'connected' || cstate === 'degraded');
  const focus = obj(obj(state?.features).focus);
  const phase = focus.phase;
  const focusActive = phase === 'streaming' || phase === 'preparing';
  const peerName = str(obj(connection.peer).name);

  let status: string;
  if (!connected || !state) status = t('flyout.noState');
  else if (linked && peerName) {
    status = t('conn.connectedTo', { name: peerName });
    if (typeof connection.rtt_us === 'number') status += ` · ${formatMs(connection.rtt_us, lang)} ms`;
  } else status = t(`conn.${cstate}`);
  const dot = linked && cstate === 'connected' ? 'good' : linked && cstate === 'degraded' ? 'warn' : 'off';

  // Focus mode's `enabled` says whether it runs; only a missing link or an unavailable focus
  // mode keeps the button from starting it.
  const focusDisabled = !linked || focus.state === 'unavailable';
  const toggleFocus = () => {
    const mode = focusActive ? 'off' : str(obj(config?.focus).mode, 'full');
    void appStore().getState().send({ type: 'set_focus', mode });
    void hostInterface().hideFlyout();
  };

  return (
    <div className="flyout">
      <div className="flyout__panel">
        <header className="flyout__head">
          <img src="/favicon.png" width={28} height={28} alt="" />
          <div>
            <div className="flyout__name">Corvane</div>
            <div className="flyout__status">
              <span className={`dot dot--${dot}`} aria-hidden />
              <span>{status}</span>
            </div>
          </div>
        </header>
        <div className="flyout__chips" role="group" aria-label={t('dash.chips')}>
          {featureChipModels(state, t).map((m) => (
            <FeatureChip key={m.feature} model={m} compact />
          ))}
        </div>
        <div className="flyout__actions">
          <Button
            variant={focusActive ? 'secondary' : 'accent'}
            icon={focusActive ? <Square size={16} aria-hidden /> : <Play size={16} aria-hidden />}
            disabled={focusDisabled}
            onClick={toggleFocus}
          >
            {t(focusActive ? 'dash.focusStop' : 'dash.focusStart')}
          </Button>
          <Button ref={openRef} variant="secondary" icon={<ExternalLink size={16} aria-hidden />} onClick={() => void hostInterface().openMain()}>
            {t('flyout.open')}
          </Button>
        </div>
      </div>
      <Toaster />
    </div>
  );
}
