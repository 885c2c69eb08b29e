import { useEffect, useRef, useState, type ClipboardEvent, type KeyboardEvent } from 'react';
import { Check, Laptop, Loader2, Monitor, RefreshCw, Wifi } from 'lucide-react';
import { arr, bool, num, obj, str } from '../lib/safe';
import { formatClock } from '../lib/format';
import { useApp, useT } from '../store/store';
import { Button, Pill, TextInput } from '../components/ui';

const RING_R = 20;
const RING_C = 2 * Math.PI * RING_R;
const BUSY_HOLD_MS = 8000;

export function ringOffset(secondsLeft: number): number {
  const fraction = Math.min(1, Math.max(0, secondsLeft / 120));
  return RING_C * (1 - fraction);
}

export function CodeDisplay({ code, secondsLeft }: { code: string; secondsLeft: number }) {
  const t = useT();
  const digits = code.split('');
  return (
    <div className="code-display">
      <div className="code-digits" role="img" aria-label={digits.join(' ')}>
        {[digits.slice(0, 3), digits.slice(3, 6)].map((group, g) => (
          <span key={g} className="code-group" aria-hidden>
            {group.map((d, i) => (
              <span key={i} className="code-digit">
                {d}
              </span>
            ))}
          </span>
        ))}
      </div>
      <div className="code-timer">
        <svg width={48} height={48} viewBox="0 0 48 48" aria-hidden className="code-ring">
          <circle cx={24} cy={24} r={RING_R} className="code-ring__track" strokeWidth={4} fill="none" />
          <circle
            cx={24}
            cy={24}
            r={RING_R}
            className="code-ring__fill"
            strokeWidth={4}
            fill="none"
            strokeLinecap="round"
            strokeDasharray={RING_C}
            strokeDashoffset={ringOffset(secondsLeft)}
            transform="rotate(-90 24 24)"
          />
        </svg>
        <span>{t('pair.codeValid', { time: formatClock(secondsLeft) })}</span>
      </div>
    </div>
  );
}

/** Sets character `i` of a code held as text, padded to six and with trailing blanks removed. */
export function setCodeChar(value: string, i: number, ch: string): string {
  const chars = value.padEnd(6, ' ').slice(0, 6).split('');
  chars[i] = ch;
  return chars.join('').replace(/ +$/, '');
}

export const isComplete = (code: string) => /^\d{6}$/.test(code);

export function CodeInput({ value, onChange, onComplete, disabled, invalid }: {
  value: string; onChange: (v: string) => void; onComplete: (v: string) => void; disabled?: boolean; invalid?: boolean;
}) {
  const t = useT();
  const boxes = useRef<(HTMLInputElement | null)[]>([]);
  const focus = (i: number) => boxes.current[Math.min(5, Math.max(0, i))]?.focus();
  const report = (v: string) => {
    onChange(v);
    if (isComplete(v)) onComplete(v);
  };
  const padded = value.padEnd(6, ' ');
  const onKey = (e: KeyboardEvent<HTMLInputElement>, i: number) => {
    if (e.key === 'Backspace') {
      e.preventDefault();
      if (/\d/.test(padded[i]!)) report(setCodeChar(value, i, ' '));
      else if (i > 0) {
        report(setCodeChar(value, i - 1, ' '));
        focus(i - 1);
      }
    } else if (e.key === 'ArrowLeft') {
      e.preventDefault();
      focus(i - 1);
    } else if (e.key === 'ArrowRight') {
      e.preventDefault();
      focus(i + 1);
    }
  };
  const onPaste = (e: ClipboardEvent<HTMLInputElement>) => {
    e.preventDefault();
    const digits = e.clipboardData.getData('text').replace(/\D/g, '').slice(0, 6);
    if (!digits) return;
    report(digits);
    focus(digits.length);
  };
  return (
    <div className="code-input">
      {[0, 1, 2, 3, 4, 5].map((i) => (
        <input
          key={i}
          ref={(el) => {
            boxes.current[i] = el;
          }}
          className={`code-box${invalid ? ' input--invalid' : ''}`}
          aria-invalid={invalid || undefined}
          aria-label={t('pair.codeDigit', { n: i + 1 })}
          inputMode="numeric"
          autoComplete="one-time-code"
          value={padded[i] === ' ' ? '' : padded[i]}
          disabled={disabled}
          onFocus={(e) => e.currentTarget.select()}
          onKeyDown={(e) => onKey(e, i)}
          onPaste={onPaste}
          onChange={(e) => {
            const digit = e.target.value.replace(/\D/g, '').slice(-1);
            if (!digit) return;
            report(setCodeChar(value, i, digit));
            focus(i + 1);
          }}
        />
      ))}
    </div>
  );
}

export function PairedNotice({ name }: { name: string | null }) {
  const t = useT();
  return (
    <div className="status-line status-line--good" role="status">
      <Check size={18} aria-hidden />
      <span>{t('pair.success', { name: name ?? '' })}</span>
    </div>
  );
}

type Mode = 'show' | 'enter';

export function PairingPanel({ initialMode, suggestShow, onPaired }: { initialMode?: Mode; suggestShow?: boolean; onPaired?: (name: string | null) => void }) {
  const t = useT();
  const send = useApp((s) => s.send);
  const state = useApp((s) => s.state);
  const result = useApp((s) => s.pairingResult);
  const [mode, setMode] = useState<Mode>(initialMode ?? (suggestShow ? 'show' : 'enter'));
  const [openedAt] = useState(() => Date.now());
  const [code, setCode] = useState('');
  const [selected, setSelected] = useState<string | null>(null);
  const [manual, setManual] = useState('');
  const [manualOpen, setManualOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const reported = useRef(false);
  const handledAt = useRef<number | null>(null);
  const busyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // Pairing window requests go one after another: the agent may handle back-to-back requests in
  // either order, and a cancel that lands after the next start would close the new window.
  const queue = useRef<Promise<unknown>>(Promise.resolve());
  const enqueue = (req: unknown, silent: boolean) => {
    queue.current = queue.current.then(() => send(req, { silent }));
    return queue.current;
  };

  useEffect(() => {
    if (mode !== 'show') return;
    void enqueue({ type: 'start_pairing' }, false);
    return () => void enqueue({ type: 'cancel_pairing' }, true);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [mode]);

  useEffect(() => () => {
    if (busyTimer.current) clearTimeout(busyTimer.current);
  }, []);

  useEffect(() => {
    if (!result || result.at < openedAt - 50 || handledAt.current === result.at) return;
    handledAt.current = result.at;
    setBusy(false);
    if (result.ok) {
      if (!reported.current) {
        reported.current = true;
        onPaired?.(result.peerName || null);
      }
    } else {
      setError(result.message || t('pair.failed'));
      setCode('');
    }
  }, [result, openedAt, onPaired, t]);

  const discovered = arr(state?.discovered).map(obj);
  const device = discovered.find((d) => str(d.id) === selected) ?? null;
  const addresses = arr(obj(state?.device).addresses).filter((a): a is string => typeof a === 'string');
  const pairing = state?.pairing ? obj(state.pairing) : null;
  const target = device !== null || manual.trim() !== '';

  const submit = async (digits: string) => {
    if (!target) return;
    setError(null);
    setBusy(true);
    await send({ type: 'pair_with', device_id: device ? str(device.id) : null, address: device ? null : manual.trim(), code: digits });
    if (busyTimer.current) clearTimeout(busyTimer.current);
    busyTimer.current = setTimeout(() => setBusy(false), BUSY_HOLD_MS);
  };

  return (
    <div className="pairing">
      <div className="tabs" role="tablist" aria-label={t('pair.title')}>
        {(['show', 'enter'] as const).map((m) => (
          <button key={m} type="button" role="tab" aria-selected={mode === m} className={`tabs__tab${mode === m ? ' tabs__tab--on' : ''}`} onClick={() => setMode(m)}>
            {t(m === 'show' ? 'pair.showCode' : 'pair.enterCode')}
          </button>
        ))}
      </div>
      {mode === 'show' ? (
        <div className="pairing__body" role="tabpanel">
          <p>{t('pair.codeIntro')}</p>
          {pairing ? (
            <CodeDisplay code={str(pairing.code)} secondsLeft={num(pairing.seconds_left)} />
          ) : (
            <div className="code-display code-display--empty">
              <Loader2 className="spin" size={24} aria-hidden />
            </div>
          )}
          <div className="status-line">
            <Loader2 className="spin" size={16} aria-hidden />
            <span>{t('pair.waiting')}</span>
          </div>
          {addresses.length > 0 ? (
            <p className="muted">
              {t('pair.myAddress')}: <strong>{addresses.join('  ·  ')}</strong>
            </p>
          ) : null}
          <Button
            size="sm"
            variant="ghost"
            icon={<RefreshCw size={14} aria-hidden />}
            onClick={() => {
              void enqueue({ type: 'cancel_pairing' }, true);
              void enqueue({ type: 'start_pairing' }, false);
            }}
          >
            {t('pair.newCode')}
          </Button>
        </div>
      ) : (
        <div className="pairing__body" role="tabpanel">
          <p>{t('pair.otherSideHint')}</p>
          <h3 className="t-h3">{t('pair.found')}</h3>
          {discovered.length === 0 ? (
            <div className="status-line" role="status">
              <Wifi size={16} aria-hidden />
              <span>
                {t('pair.searching')} {t('pair.noneFound')}
              </span>
            </div>
          ) : (
            <div className="device-list">
              {discovered.map((d) => {
                const id = str(d.id);
                const name = str(d.name);
                const Icon = name.toLowerCase().includes('laptop') ? Laptop : Monitor;
                return (
                  <button
                    key={id}
                    type="button"
                    className={`device-card${selected === id ? ' device-card--on' : ''}`}
                    aria-pressed={selected === id}
                    onClick={() => {
                      setSelected(id);
                      setError(null);
                    }}
                  >
                    <Icon size={22} aria-hidden />
                    <span className="device-card__text">
                      <span className="device-card__name">{name}</span>
                      <span className="muted">
                        {str(d.address)} · v{str(d.version)}
                      </span>
                    </span>
                    {bool(d.paired) ? <Pill tone="primary">{t('pair.paired')}</Pill> : null}
                  </button>
                );
              })}
            </div>
          )}
          <button type="button" className="link-btn" aria-expanded={manualOpen} onClick={() => setManualOpen(!manualOpen)}>
            {t('pair.manual')}
          </button>
          {manualOpen ? (
            <TextInput
              value={manual}
              width={260}
              ariaLabel={t('pair.manual')}
              placeholder={t('pair.manualPlaceholder')}
              onChange={(v) => {
                setManual(v);
                setSelected(null);
              }}
            />
          ) : null}
          {target ? (
            <div className="pairing__code">
              <div className="row__title">{device ? t('pair.codeLabelFor', { name: str(device.name) }) : t('pair.codeLabel')}</div>
              <CodeInput value={code} onChange={setCode} onComplete={(v) => void submit(v)} disabled={busy} invalid={error !== null} />
              {error ? (
                <div className="form-error" role="alert">
                  {error}
                </div>
              ) : null}
              <Button variant="primary" loading={busy} disabled={!isComplete(code)} onClick={() => void submit(code)}>
                {busy ? t('pair.pairing') : t('pair.connect')}
              </Button>
            </div>
          ) : null}
        </div>
      )}
    </div>
  );
}
