import { Loader2, Unplug } from 'lucide-react';
import { useApp, useT } from '../store/store';

export function OfflineScreen() {
  const t = useT();
  const conn = useApp((s) => s.conn);
  // A failed start wins: the app still counts a start as under way for a while after it failed.
  const starting = conn.starting === true && conn.start_failed !== true;
  const line = conn.start_failed ? t('agent.startFailed') : starting ? t('agent.starting') : t('agent.offlineBody');
  return (
    <main className="offline" id="main">
      <section className="card offline__card">
        <div className="offline__icon" aria-hidden>
          {starting ? <Loader2 size={40} className="spin" /> : <Unplug size={40} />}
        </div>
        <h1 className="t-h1" id="page-title" tabIndex={-1}>
          {t('agent.offlineTitle')}
        </h1>
        <p className="offline__line">{line}</p>
        {/* The muted line would repeat the first one when the agent is neither starting nor failed. */}
        {!conn.start_failed && line !== t('agent.offlineBody') ? <p className="offline__muted">{t('agent.offlineBody')}</p> : null}
      </section>
    </main>
  );
}
