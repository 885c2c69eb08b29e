import { useEffect, useState } from 'react';
import { appStore, useApp, useT } from '../store/store';
import { Banner, Button, Card, KeyCaps, PageHeader, Pill } from '../components/ui';
import {
  HOTKEY_ACTIONS,
  captureHotkey,
  effectiveHotkeys,
  hotkeyConflicts,
  hotkeyDisplayParts,
  isCustomised,
  resetHotkeys,
  setHotkey,
  takenBy,
  type HotkeyAction,
} from './hotkeys';

type RecordError = { action: HotkeyAction; text: string } | null;

export function HotkeysPage() {
  const t = useT();
  const lang = useApp((s) => s.lang);
  const config = useApp((s) => s.config);
  const map = config?.hotkeys;
  const [recording, setRecording] = useState<HotkeyAction | null>(null);
  const [error, setError] = useState<RecordError>(null);

  const eff = effectiveHotkeys(map);
  const conflicts = hotkeyConflicts(map);
  const anyCustom = HOTKEY_ACTIONS.some((a) => isCustomised(map, a));

  useEffect(() => {
    if (!recording) return;
    const action = recording;
    const onKey = (e: KeyboardEvent) => {
      // Taken before any control sees it, so a recorded key does nothing else.
      e.preventDefault();
      e.stopPropagation();
      if (e.code === 'Escape' && !e.ctrlKey && !e.altKey && !e.shiftKey && !e.metaKey) {
        setRecording(null);
        setError(null);
        return;
      }
      const outcome = captureHotkey(e);
      if (outcome === 'modifier-only') return;
      if (outcome === 'need-modifier') return setError({ action, text: t('hotkeys.needModifier') });
      if (outcome === 'unsupported') return setError({ action, text: t('hotkeys.unsupported') });
      const current = appStore().getState().config?.hotkeys;
      const other = takenBy(current, action, outcome);
      if (other) return setError({ action, text: t('hotkeys.conflict', { action: t(`hotkey.${other}`) }) });
      setHotkey(appStore().getState().updateConfig, action, outcome);
      setRecording(null);
      setError(null);
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [recording, t]);

  const update = appStore().getState().updateConfig;

  return (
    <>
      <PageHeader
        title={t('hotkeys.title')}
        subtitle={t('hotkeys.subtitle')}
        actions={
          anyCustom ? (
            <Button variant="ghost" onClick={() => update((c) => resetHotkeys(c, HOTKEY_ACTIONS))}>
              {t('hotkeys.resetAll')}
            </Button>
          ) : null
        }
      />
      {conflicts.size > 0 ? <Banner tone="warn" title={t('hotkeys.conflictBanner')} /> : null}
      <Card>
        <ul className="hotkeys">
          {HOTKEY_ACTIONS.map((a) => {
            const isRec = recording === a;
            const custom = isCustomised(map, a);
            const partner = conflicts.get(a);
            const line = error?.action === a ? error.text : partner ? t('hotkeys.conflict', { action: t(`hotkey.${partner}`) }) : null;
            const name = t(`hotkey.${a}`);
            return (
              <li key={a} className={`hotkey${isRec ? ' hotkey--recording' : ''}`} data-action={a}>
                <div className="hotkey__text">
                  <div className="row__title">{name}</div>
                  <div className="row__desc">{t(`hotkey.${a}.desc`)}</div>
                  {line ? (
                    <div className="hotkey__error" role="alert">
                      {line}
                    </div>
                  ) : null}
                </div>
                <div className="hotkey__keys">
                  {isRec ? (
                    <span className="hotkey__rec">
                      <span className="rec-dot" aria-hidden />
                      <span>{t('hotkeys.recording')}</span>
                      <small className="muted">{t('hotkeys.recordingHint')}</small>
                    </span>
                  ) : (
                    <>
                      <KeyCaps parts={hotkeyDisplayParts(eff[a], lang)} />
                      {custom ? <Pill tone="primary">{t('hotkeys.custom')}</Pill> : null}
                    </>
                  )}
                </div>
                <div className="hotkey__buttons">
                  <Button
                    size="sm"
                    variant={isRec ? 'primary' : 'secondary'}
                    aria-label={`${t('hotkeys.change')}: ${name}`}
                    onClick={() => {
                      setError(null);
                      setRecording(isRec ? null : a);
                    }}
                  >
                    {isRec ? t('common.cancel') : t('hotkeys.change')}
                  </Button>
                  {custom && !isRec ? (
                    <Button size="sm" variant="ghost" onClick={() => update((c) => resetHotkeys(c, [a]))}>
                      {t('hotkeys.reset')}
                    </Button>
                  ) : null}
                </div>
              </li>
            );
          })}
        </ul>
      </Card>
      <p className="page-note muted">{t('hotkeys.note')}</p>
    </>
  );
}
