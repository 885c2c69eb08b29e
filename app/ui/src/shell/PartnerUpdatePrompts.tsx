import { useState } from 'react';
import { hostInterface } from '../host';
import { formatBytes } from '../lib/format';
import { appStore, errorMessage, useApp, useT } from '../store/store';
import { Button, Modal } from '../components/ui';

export function PartnerUpdatePrompts() {
  const t = useT();
  const lang = useApp((s) => s.lang);
  const offer = useApp((s) => s.partnerOffer);
  const ready = useApp((s) => s.partnerReady);
  const [starting, setStarting] = useState(false);
  const store = appStore().getState;

  const answer = (accept: boolean) => {
    void store().send({ type: 'answer_partner_update', accept });
    store().clearPartnerOffer();
  };
  const launch = async () => {
    if (!ready) return;
    setStarting(true);
    try {
      await hostInterface().launchInstaller(ready.path);
      store().clearPartnerReady();
    } catch (e) {
      store().pushToast({ level: 'error', text: t('pu.launchFailed', { error: errorMessage(e) }) });
    } finally {
      setStarting(false);
    }
  };

  return (
    <>
      <Modal
        open={offer !== null}
        onOpenChange={(open) => {
          // Closing in any other way declines.
          if (!open && store().partnerOffer) answer(false);
        }}
        title={t('pu.offerTitle')}
        description={offer ? t('pu.offerBody', { from: offer.from, version: offer.version, size: formatBytes(offer.size, lang) }) : ''}
        footer={
          <>
            <Button variant="ghost" onClick={() => answer(false)}>
              {t('pu.decline')}
            </Button>
            <Button variant="primary" onClick={() => answer(true)}>
              {t('pu.accept')}
            </Button>
          </>
        }
      />
      <Modal
        open={offer === null && ready !== null}
        onOpenChange={(open) => {
          if (!open) store().clearPartnerReady();
        }}
        title={t('pu.readyTitle')}
        description={ready ? t('pu.readyBody', { version: ready.version }) : ''}
        footer={
          <>
            <Button variant="ghost" onClick={() => store().clearPartnerReady()}>
              {t('pu.later')}
            </Button>
            <Button variant="accent" loading={starting} onClick={() => void launch()}>
              {t('pu.start')}
            </Button>
          </>
        }
      />
    </>
  );
}
