import { useEffect, useRef, useState } from 'react';
import { AnimatePresence, motion } from 'motion/react';
import { ArrowLeft, Check, Laptop, Monitor } from 'lucide-react';
import { hostInterface } from '../host';
import { arr, at, bool, num, obj, str } from '../lib/safe';
import { appStore, useApp, useT } from '../store/store';
import { Button, KeyCaps, LevelMeter, SelectField } from '../components/ui';
import logoWhite from '../assets/velmora-white.svg';
import logoNavy from '../assets/velmora-navy.svg';
import { LiveLayoutEditor } from './LayoutEditor';
import { PairedNotice, PairingPanel } from './PairingPanel';
import { effectiveHotkeys, hotkeyDisplayParts } from './hotkeys';
import { IDX_KEY, NAME_KEY, ONBOARDING_STEPS, applyRole, initialName, initialStep, store as keep } from './onboarding';

const SENTINEL = '__default__';

function OnboardingSound() {
  const t = useT();
  const state = useApp((s) => s.state);
  const config = useApp((s) => s.config);
  const devices = useApp((s) => s.audioDevices);
  const send = useApp((s) => s.send);
  const update = useApp((s) => s.updateConfig);
  useEffect(() => {
    void send({ type: 'list_audio_devices' }, { silent: true });
  }, [send]);
  if (!bool(obj(state?.device).headset_sink)) return <p>{t('onb.audioElsewhere')}</p>;
  const features = obj(state?.features);
  const current = str(at(config, 'audio.laptop_to_pc.output_device'));
  const render = arr(devices?.render).map(obj).filter((d) => str(d.id));
  const options = [{ value: SENTINEL, label: t('audio.systemDefault') }, ...render.map((d) => ({ value: str(d.id), label: str(d.name) }))];
  const micUnavailable = obj(features.mic).state === 'unavailable';
  return (
    <>
      <p>{t('onb.audioBody')}</p>
      <div className="onb-field">
        <span className="row__title">{t('onb.audioHeadset')}</span>
        <SelectField
          ariaLabel={t('onb.audioHeadset')}
          value={options.some((o) => o.value === current) ? current : SENTINEL}
          options={options}
          onChange={(v) =>
            update((c) => {
              const audio = obj(c.audio);
              c.audio = { ...audio, laptop_to_pc: { ...obj(audio.laptop_to_pc), output_device: v === SENTINEL ? '' : v } };
            })
          }
        />
      </div>
      <div className="onb-meter">
        <Button size="sm" onClick={() => void send({ type: 'play_test_tone' })}>
          {t('onb.audioTest')}
        </Button>
        <LevelMeter level={num(obj(features.laptop_audio).level)} label={t('onb.audioTest')} />
      </div>
      <div className="onb-meter">
        <span className="row__title">{t('onb.audioMic')}</span>
        <LevelMeter level={num(obj(features.mic).level)} label={t('onb.audioMic')} dim={micUnavailable} />
      </div>
      {micUnavailable ? <p className="muted">{t('onb.audioMicSoon')}</p> : null}
    </>
  );
}

export function OnboardingWizard() {
  const t = useT();
  const lang = useApp((s) => s.lang);
  const state = useApp((s) => s.state);
  const config = useApp((s) => s.config);
  const send = useApp((s) => s.send);
  const [index, setIndex] = useState(() => initialStep(location.search));
  const [direction, setDirection] = useState(1);
  const [name, setName] = useState(() => initialName(appStore().getState().state));
  const [role, setRole] = useState<boolean | null>(() => {
    const s = appStore().getState().state;
    return s ? bool(obj(s.device).input_source, true) : null;
  });
  const [pairedName, setPairedName] = useState<string | null | undefined>(undefined);
  const nameField = useRef<HTMLInputElement>(null);
  const step = ONBOARDING_STEPS[index]!;

  useEffect(() => keep(IDX_KEY, String(index)), [index]);
  useEffect(() => keep(NAME_KEY, name), [name]);
  useEffect(() => {
    if (step === 'name') nameField.current?.focus();
  }, [step]);

  const connState = str(obj(state?.connection).state);
  const connected = connState === 'connected' || connState === 'degraded' || pairedName !== undefined;
  const partner = str(obj(obj(state?.connection).peer).name) || pairedName || null;
  const stateName = str(obj(state?.device).name);
  const hasScreens = arr(at(state, 'screens.screens')).length > 0;

  const go = (d: 1 | -1) => {
    if (step === 'role' && d === 1 && role !== null && appStore().getState().config) {
      appStore().getState().updateConfig((c) => applyRole(c, name, stateName, role));
    }
    setDirection(d);
    setIndex((i) => Math.min(6, Math.max(0, i + d)));
  };
  const nextEnabled = step === 'name' ? name.trim() !== '' : step === 'role' ? role !== null : step === 'pair' ? connected : true;
  const middle = index >= 1 && index <= 5;
  const counter = t('onb.step', { n: index, total: 5 });
  const wide = step === 'pair' || step === 'layout';
  const eff = effectiveHotkeys(config?.hotkeys);

  let body: React.ReactNode = null;
  if (step === 'welcome')
    body = (
      <div className="onb-welcome">
        <motion.img src="/favicon.png" width={112} height={112} alt="" initial={{ scale: 0.8, opacity: 0 }} animate={{ scale: 1, opacity: 1 }} transition={{ duration: 0.5 }} />
        <h1 className="t-display">Corvane</h1>
        <p className="onb-tagline">{t('onb.welcomeTagline')}</p>
        <p>{t('onb.welcomeBody')}</p>
        <Button variant="accent" className="btn--lg" autoFocus onClick={() => go(1)}>
          {t('onb.start')}
        </Button>
      </div>
    );
  else if (step === 'name')
    body = (
      <>
        <h1 className="t-h1">{t('onb.nameTitle')}</h1>
        <p>{t('onb.nameBody')}</p>
        <label className="onb-field">
          <span className="row__title">{t('onb.nameLabel')}</span>
          <input ref={nameField} className="input onb-input" maxLength={40} value={name} onChange={(e) => setName(e.target.value)} spellCheck={false} />
        </label>
      </>
    );
  else if (step === 'role')
    body = (
      <>
        <h1 className="t-h1">{t('onb.roleTitle')}</h1>
        <p>{t('onb.roleBody')}</p>
        <div className="onb-roles" role="radiogroup" aria-label={t('onb.roleTitle')}>
          {([true, false] as const).map((pc) => (
            <button key={String(pc)} type="button" role="radio" aria-checked={role === pc} className={`onb-role${role === pc ? ' onb-role--on' : ''}`} onClick={() => setRole(pc)}>
              {pc ? <Monitor size={36} aria-hidden /> : <Laptop size={36} aria-hidden />}
              <span className="onb-role__text">
                <span className="onb-role__title">{t(pc ? 'onb.rolePc' : 'onb.roleLaptop')}</span>
                <span>{t(pc ? 'onb.rolePcBody' : 'onb.roleLaptopBody')}</span>
              </span>
              {role === pc ? <Check size={20} aria-hidden className="onb-role__check" /> : null}
            </button>
          ))}
        </div>
      </>
    );
  else if (step === 'pair')
    body = (
      <>
        <h1 className="t-h1">{t('onb.pairTitle')}</h1>
        <p>{t('onb.pairBody')}</p>
        <div className="onb-card">
          {pairedName !== undefined || connState === 'connected' ? (
            <PairedNotice name={pairedName ?? partner} />
          ) : (
            <PairingPanel suggestShow={role ?? true} onPaired={(n) => setPairedName(n)} />
          )}
        </div>
      </>
    );
  else if (step === 'layout')
    body = (
      <>
        <h1 className="t-h1">{t('onb.layoutTitle')}</h1>
        {hasScreens ? (
          <>
            <p>{t('onb.layoutBody')}</p>
            <div className="onb-card">
              <LiveLayoutEditor height={260} />
            </div>
          </>
        ) : (
          <p>{t('onb.layoutWaiting')}</p>
        )}
      </>
    );
  else if (step === 'audio')
    body = (
      <>
        <h1 className="t-h1">{t('onb.audioTitle')}</h1>
        <OnboardingSound />
      </>
    );
  else
    body = (
      <div className="onb-finish">
        <motion.svg width={88} height={88} viewBox="0 0 88 88" aria-hidden initial={{ scale: 0 }} animate={{ scale: 1 }} transition={{ type: 'spring', stiffness: 260, damping: 18 }}>
          <circle cx={44} cy={44} r={40} className="onb-finish__circle" />
          <motion.path d="M26 45 L39 58 L63 32" fill="none" strokeWidth={7} strokeLinecap="round" strokeLinejoin="round" className="onb-finish__tick" initial={{ pathLength: 0 }} animate={{ pathLength: 1 }} transition={{ delay: 0.25, duration: 0.5 }} />
        </motion.svg>
        <h1 className="t-h1">{connected ? `${t('onb.finishTitleConnected')} ✓` : t('onb.finishTitleNotConnected')}</h1>
        {connected && partner ? <p>{t('conn.connectedTo', { name: partner })}</p> : null}
        <p>{connected ? t('onb.finishBodyConnected', { name: partner ?? '' }) : t('onb.finishBodyNot')}</p>
        <ul className="onb-hotkeys">
          {([['onb.hotkeyFocus', 'focus_cycle'], ['onb.hotkeyJump', 'jump_other'], ['onb.hotkeyEmergency', 'emergency']] as const).map(([k, a]) => (
            <li key={a}>
              <span>{t(k)}</span>
              <KeyCaps parts={hotkeyDisplayParts(eff[a], lang)} />
            </li>
          ))}
        </ul>
        <Button variant="primary" className="btn--lg" autoFocus onClick={() => void send({ type: 'complete_onboarding', name: name.trim() || stateName, is_pc: role ?? true })}>
          {t('onb.finishOpen')}
        </Button>
      </div>
    );

  return (
    <div className={`onboarding${step === 'finish' ? ' onboarding--finish' : ''}`} role="dialog" aria-modal="true" aria-label={t('onb.welcomeTitle')}>
      <div className="onb-drag" data-drag-region onMouseDown={(e) => e.button === 0 && void hostInterface().window.startDrag()} />
      {step !== 'welcome' && step !== 'finish' ? (
        <div className="onb-top">
          {index >= 1 ? (
            <Button variant="ghost" size="sm" icon={<ArrowLeft size={16} aria-hidden />} onClick={() => go(-1)}>
              {t('common.back')}
            </Button>
          ) : null}
          <span className="onb-counter">{counter}</span>
        </div>
      ) : null}
      <div className="onb-stage">
        <AnimatePresence mode="wait" initial={false} custom={direction}>
          <motion.section
            key={step}
            className={`onb-panel${wide ? ' onb-panel--wide' : ''}`}
            custom={direction}
            initial={{ x: 36 * direction, opacity: 0 }}
            animate={{ x: 0, opacity: 1 }}
            exit={{ x: -36 * direction, opacity: 0 }}
            transition={{ duration: 0.22, ease: 'easeOut' }}
          >
            {body}
          </motion.section>
        </AnimatePresence>
      </div>
      {middle ? (
        <div className="onb-bottom">
          <div className="onb-dots" role="img" aria-label={counter}>
            {[1, 2, 3, 4, 5].map((n) => (
              <span key={n} className={`onb-dot${n === index ? ' onb-dot--now' : n < index ? ' onb-dot--done' : ''}`} />
            ))}
          </div>
          <div className="onb-buttons">
            {step === 'pair' && !connected ? (
              <Button variant="ghost" onClick={() => go(1)}>
                {t('onb.skip')}
              </Button>
            ) : null}
            <Button variant="accent" disabled={!nextEnabled} onClick={() => go(1)}>
              {t('common.next')}
            </Button>
          </div>
        </div>
      ) : null}
      <footer className="onb-footer">
        <span>{t('onb.footer')}</span>
        <img src={step === 'finish' ? logoNavy : logoWhite} width={88} alt="velmora" />
      </footer>
    </div>
  );
}
