import { useState, type ReactElement } from 'react';
import { hostInterface } from '../host';
import { arr, obj, str } from '../lib/safe';
import { hasText } from '../i18n';
import { appStore, useApp, useT } from '../store/store';
import { Banner, Button } from '../components/ui';
import { partnerUpdateModel, runPartnerUpdate } from './partnerUpdate';

const MIXED = 'versions_mixed';

export function Banners() {
  const t = useT();
  const state = useApp((s) => s.state);
  const connected = useApp((s) => s.conn.connected);
  const dismissed = useApp((s) => s.dismissedWarnings);
  const [busy, setBusy] = useState(false);
  const [updating, setUpdating] = useState(false);
  const store = appStore().getState;
  const out: ReactElement[] = [];

  if (!connected && state) out.push(<Banner key="lost" tone="warn" title={t('agent.lost')} />);

  const connection = obj(state?.connection);
  if (connection.peer_logon_screen === true) {
    out.push(
      <Banner key="logon" tone="info" title={t('logon.title', { name: str(obj(connection.peer).name) })}>
        {t('logon.body')}
      </Banner>,
    );
  }

  const own = state ? str(obj(state.device).version) : '';
  const peer = typeof connection.peer_version === 'string' ? connection.peer_version : null;
  const mixed = !!state && (connection.version_mismatch === true || (peer !== null && own !== '' && own !== peer));
  if (mixed && !dismissed.includes(MIXED)) {
    const model = partnerUpdateModel(state);
    const action = model.direction ? (
      <Button
        size="sm"
        variant="primary"
        loading={model.busy || updating}
        onClick={async () => {
          setUpdating(true);
          try {
            await runPartnerUpdate(model, store(), hostInterface());
          } finally {
            setUpdating(false);
          }
        }}
      >
        {model.direction === 'push' ? t('pu.pushButton', { name: model.name }) : t('pu.pullButton', { version: model.peer ?? '' })}
      </Button>
    ) : (
      <Button size="sm" variant="secondary" onClick={() => store().navigate('settings')}>
        {t('nav.settings')}
      </Button>
    );
    out.push(
      <Banner key={MIXED} tone="info" title={t('update.mismatchTitle')} action={action} dismissLabel={t('warn.dismiss')} onDismiss={() => store().dismissWarning(MIXED)}>
        {t('update.mismatchBody', { own, peer: peer ?? '?' })}
      </Banner>,
    );
  }

  const run = async (req: unknown, after?: (reply: unknown) => void) => {
    setBusy(true);
    try {
      const reply = await store().send(req);
      if (reply !== undefined) after?.(reply);
    } finally {
      setBusy(false);
    }
  };

  arr(state?.warnings).forEach((raw, i) => {
    const w = obj(raw);
    const code = str(w.code);
    const message = str(w.message);
    if (dismissed.includes(code) || (mixed && code === 'version_mismatch')) return;
    const title = hasText(`warn.${code}`) ? t(`warn.${code}`) : message || code;
    let body: string | null = null;
    if (code === 'network_public') body = t('warn.network_public.body');
    else if (message) body = message;
    else if (hasText(`warn.${code}.body`)) body = t(`warn.${code}.body`);
    // An agent's message stands as the title of an unknown code: do not repeat it below.
    if (!hasText(`warn.${code}`) && body === message) body = null;
    let action = null;
    if (code === 'network_public') {
      action = (
        <Button size="sm" variant="secondary" loading={busy} onClick={() => void run({ type: 'make_network_private' })}>
          {t('warn.network_public.action')}
        </Button>
      );
    } else if (code === 'elevation') {
      action = (
        <Button
          size="sm"
          variant="primary"
          loading={busy}
          onClick={() => void run({ type: 'restart_agent', elevated: true }, () => store().pushToast({ level: 'info', text: t('warn.elevation.restarting') }))}
        >
          {t('warn.elevation.action')}
        </Button>
      );
    }
    out.push(
      <Banner key={`w-${code}-${i}`} tone="warn" title={title} action={action} dismissLabel={t('warn.dismiss')} onDismiss={() => store().dismissWarning(code)}>
        {body}
      </Banner>,
    );
  });

  return out.length ? <div className="banners">{out}</div> : null;
}
