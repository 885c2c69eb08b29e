import { useEffect, useId, useState, type ButtonHTMLAttributes, type ReactNode, type Ref } from 'react';
import { Dialog, Select, Slider, Switch, ToggleGroup, Tooltip } from 'radix-ui';
import { AlertTriangle, Check, ChevronDown, Info, Loader2, X } from 'lucide-react';
import laptopGlyph from '../assets/laptop.svg';
import monitorGlyph from '../assets/monitor.svg';
import linkGlyph from '../assets/link.svg';
import { useT } from '../store/store';

function cx(...names: (string | false | null | undefined)[]): string {
  return names.filter(Boolean).join(' ');
}

export type ButtonVariant = 'primary' | 'secondary' | 'ghost' | 'danger' | 'accent';

export interface ButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'type'> {
  variant?: ButtonVariant;
  size?: 'md' | 'sm';
  icon?: ReactNode;
  loading?: boolean;
  ref?: Ref<HTMLButtonElement>;
}

export function Button({ variant = 'secondary', size = 'md', icon, loading = false, disabled, className, children, ...rest }: ButtonProps) {
  return (
    <button
      {...rest}
      type="button"
      className={cx('btn', `btn--${variant}`, `btn--${size}`, className)}
      disabled={disabled || loading}
      aria-busy={loading || undefined}
    >
      {loading ? <Loader2 size={16} className="spin" aria-hidden /> : icon}
      {children !== undefined && children !== null && children !== false ? <span>{children}</span> : null}
    </button>
  );
}

export function PageHeader({ title, subtitle, actions }: { title: ReactNode; subtitle?: ReactNode; actions?: ReactNode }) {
  return (
    <header className="page-head">
      <div>
        <h1 className="t-h1" id="page-title" tabIndex={-1}>
          {title}
        </h1>
        {subtitle ? <p className="page-head__sub">{subtitle}</p> : null}
      </div>
      {actions ? <div className="page-head__actions">{actions}</div> : null}
    </header>
  );
}

export function Card({ title, subtitle, icon, actions, tone, className, children }: {
  title?: ReactNode; subtitle?: ReactNode; icon?: ReactNode; actions?: ReactNode; tone?: 'muted'; className?: string; children?: ReactNode;
}) {
  return (
    <section className={cx('card', tone === 'muted' && 'card--muted', className)}>
      {title || actions ? (
        <div className="card__head">
          {icon ? <div className="card__icon">{icon}</div> : null}
          <div className="card__titles">
            {title ? <h2 className="t-h2 card__title">{title}</h2> : null}
            {subtitle ? <p className="card__sub">{subtitle}</p> : null}
          </div>
          {actions ? <div className="card__actions">{actions}</div> : null}
        </div>
      ) : null}
      {children}
    </section>
  );
}

export function SettingRow({ title, description, htmlFor, disabled, stack, children }: {
  title: ReactNode; description?: ReactNode; htmlFor?: string; disabled?: boolean; stack?: boolean; children?: ReactNode;
}) {
  return (
    <div className={cx('row', disabled && 'row--disabled', stack && 'row--stack')}>
      <div className="row__text">
        <label className="row__title" htmlFor={htmlFor}>
          {title}
        </label>
        {description ? <div className="row__desc">{description}</div> : null}
      </div>
      {children !== undefined && children !== null ? <div className="row__control">{children}</div> : null}
    </div>
  );
}

export function SwitchControl({ checked, onChange, label, disabled, id }: {
  checked: boolean; onChange: (checked: boolean) => void; label?: string; disabled?: boolean; id?: string;
}) {
  return (
    <Switch.Root className="switch" checked={checked} onCheckedChange={onChange} aria-label={label} disabled={disabled} id={id}>
      <Switch.Thumb className="switch__thumb" />
    </Switch.Root>
  );
}

export function SwitchRow({ title, description, checked, onChange, disabled }: {
  title: ReactNode; description?: ReactNode; checked: boolean; onChange: (checked: boolean) => void; disabled?: boolean;
}) {
  const id = useId();
  return (
    <SettingRow title={title} description={description} htmlFor={id} disabled={disabled}>
      <SwitchControl id={id} checked={checked} onChange={onChange} disabled={disabled} />
    </SettingRow>
  );
}

export interface Option<V extends string = string> {
  value: V;
  label: ReactNode;
  hint?: ReactNode;
  disabled?: boolean;
}

export function SelectField<V extends string>({ value, onChange, options, ariaLabel, id, disabled, placeholder, width }: {
  value: V; onChange: (value: V) => void; options: Option<V>[]; ariaLabel?: string; id?: string; disabled?: boolean; placeholder?: string; width?: number;
}) {
  const chosen = options.find((o) => o.value === value);
  return (
    <Select.Root value={value} onValueChange={(v) => onChange(v as V)} disabled={disabled}>
      <Select.Trigger className="select" aria-label={ariaLabel} id={id} style={width ? { width } : undefined}>
        <span className="select__value">{chosen ? chosen.label : placeholder}</span>
        <Select.Icon>
          <ChevronDown size={16} aria-hidden />
        </Select.Icon>
      </Select.Trigger>
      <Select.Portal>
        <Select.Content className="select__content" position="popper" side="bottom" sideOffset={6} collisionPadding={12}>
          <Select.Viewport className="select__viewport">
            {options.map((o) => (
              <Select.Item key={o.value} value={o.value} disabled={o.disabled} className="select__item">
                <div>
                  <Select.ItemText>{o.label}</Select.ItemText>
                  {o.hint ? <div className="select__hint">{o.hint}</div> : null}
                </div>
                <Select.ItemIndicator className="select__check">
                  <Check size={14} aria-hidden />
                </Select.ItemIndicator>
              </Select.Item>
            ))}
          </Select.Viewport>
        </Select.Content>
      </Select.Portal>
    </Select.Root>
  );
}

export function SliderField({ value, min, max, step = 1, onChange, ariaLabel, format, disabled, width = 220 }: {
  value: number; min: number; max: number; step?: number; onChange: (value: number) => void; ariaLabel?: string; format?: (v: number) => ReactNode; disabled?: boolean; width?: number;
}) {
  return (
    <div className="slider-wrap" style={{ width }}>
      <Slider.Root className="slider" value={[value]} min={min} max={max} step={step} disabled={disabled} onValueChange={(v) => onChange(v[0] ?? value)}>
        <Slider.Track className="slider__track">
          <Slider.Range className="slider__range" />
        </Slider.Track>
        <Slider.Thumb className="slider__thumb" aria-label={ariaLabel} />
      </Slider.Root>
      <output className="slider__value">{format ? format(value) : value}</output>
    </div>
  );
}

export function Segmented<V extends string>({ value, onChange, options, ariaLabel, disabled, size = 'md' }: {
  value: V; onChange: (value: V) => void; options: Option<V>[]; ariaLabel?: string; disabled?: boolean; size?: 'md' | 'sm';
}) {
  return (
    <ToggleGroup.Root
      type="single"
      className={`segmented segmented--${size}`}
      value={value}
      aria-label={ariaLabel}
      disabled={disabled}
      onValueChange={(v) => {
        // Choosing the chosen item again would clear the choice.
        if (v) onChange(v as V);
      }}
    >
      {options.map((o) => (
        <ToggleGroup.Item key={o.value} value={o.value} disabled={o.disabled} className="segmented__item">
          {o.label}
        </ToggleGroup.Item>
      ))}
    </ToggleGroup.Root>
  );
}

export function TextInput({ value, onChange, placeholder, ariaLabel, id, disabled, onEnter, onBlur, width, inputMode, maxLength, autoFocus, invalid }: {
  value: string; onChange: (text: string) => void; placeholder?: string; ariaLabel?: string; id?: string; disabled?: boolean; onEnter?: () => void; onBlur?: () => void; width?: number | string; inputMode?: 'text' | 'numeric' | 'decimal'; maxLength?: number; autoFocus?: boolean; invalid?: boolean;
}) {
  return (
    <input
      className={cx('input', invalid && 'input--invalid')}
      aria-invalid={invalid || undefined}
      value={value}
      onChange={(e) => onChange(e.target.value)}
      placeholder={placeholder}
      aria-label={ariaLabel}
      id={id}
      disabled={disabled}
      onKeyDown={(e) => {
        if (e.key === 'Enter') onEnter?.();
      }}
      onBlur={onBlur}
      style={width !== undefined ? { width } : undefined}
      inputMode={inputMode}
      maxLength={maxLength}
      autoFocus={autoFocus}
      spellCheck={false}
    />
  );
}

export function TooltipHint({ content, side = 'top', children }: { content: ReactNode; side?: 'top' | 'bottom' | 'left' | 'right'; children: ReactNode }) {
  return (
    <Tooltip.Root delayDuration={350}>
      <Tooltip.Trigger asChild>{children}</Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content className="tooltip" side={side} sideOffset={8} collisionPadding={12}>
          {content}
          <Tooltip.Arrow className="tooltip__arrow" />
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

export function Banner({ tone = 'info', title, children, action, onDismiss, dismissLabel }: {
  tone?: 'info' | 'warn' | 'danger'; title: ReactNode; children?: ReactNode; action?: ReactNode; onDismiss?: () => void; dismissLabel?: string;
}) {
  return (
    <div className={`banner banner--${tone}`} role={tone === 'danger' ? 'alert' : 'status'}>
      <span className="banner__icon" aria-hidden>
        {tone === 'info' ? <Info size={18} /> : <AlertTriangle size={18} />}
      </span>
      <div className="banner__body">
        <div className="banner__title">{title}</div>
        {children ? <div className="banner__text">{children}</div> : null}
        {action ? <div className="banner__action">{action}</div> : null}
      </div>
      {onDismiss ? (
        <button type="button" className="banner__close" aria-label={dismissLabel} title={dismissLabel} onClick={onDismiss}>
          <X size={16} aria-hidden />
        </button>
      ) : null}
    </div>
  );
}

export function Pill({ tone = 'neutral', children }: { tone?: 'neutral' | 'primary' | 'accent' | 'warn' | 'danger'; children: ReactNode }) {
  return <span className={`pill pill--${tone}`}>{children}</span>;
}

export function KeyCaps({ parts }: { parts: string[] }) {
  return (
    <span className="kbd-group">
      {parts.map((p, i) => (
        <kbd key={i} className="kbd">
          {p}
        </kbd>
      ))}
    </span>
  );
}

export function LevelMeter({ level, label, dim }: { level: number; label?: string; dim?: boolean }) {
  const fraction = Math.min(1, Math.max(0, Number.isFinite(level) ? level : 0));
  const value = Math.round(fraction * 100);
  return (
    <div
      className={cx('meter', dim && 'meter--dim', fraction > 0.92 && 'meter--hot')}
      role="meter"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={value}
      aria-label={label}
    >
      <div className="meter__fill" style={{ transform: `scaleX(${fraction})` }} />
    </div>
  );
}

export function sparkPath(values: number[], width: number, height: number): { line: string; area: string; last: [number, number] } | null {
  if (values.length < 2) return null;
  const lo = Math.min(...values);
  const hi = Math.max(...values);
  const range = Math.max(hi - lo, 200);
  const n = values.length;
  const pts = values.map((v, i): [number, number] => [(i / (n - 1)) * (width - 6) + 3, height - 3 - ((v - lo) / range) * (height - 6)]);
  const f = (x: number) => x.toFixed(1);
  const line = pts.map(([x, y], i) => `${i === 0 ? 'M' : 'L'}${f(x)} ${f(y)}`).join(' ');
  const area = `${line} L${f(width - 3)} ${f(height)} L${f(3)} ${f(height)} Z`;
  return { line, area, last: pts[pts.length - 1]! };
}

export function Sparkline({ values, width = 240, height = 48, label }: { values: number[]; width?: number; height?: number; label?: string }) {
  const p = sparkPath(values.filter((v) => Number.isFinite(v)), width, height);
  return (
    <svg className="spark" role="img" aria-label={label} width={width} height={height} viewBox={`0 0 ${width} ${height}`}>
      {p ? (
        <>
          <path className="spark__area" d={p.area} />
          <path className="spark__line" d={p.line} fill="none" strokeLinecap="round" strokeLinejoin="round" />
          <circle className="spark__dot" cx={p.last[0]} cy={p.last[1]} r={3} />
        </>
      ) : null}
    </svg>
  );
}

const GLYPHS = { laptop: laptopGlyph, monitor: monitorGlyph, link: linkGlyph };

export function BrandIcon({ kind, size = 64 }: { kind: 'laptop' | 'monitor' | 'link'; size?: number }) {
  const url = `url("${GLYPHS[kind] ?? linkGlyph}")`;
  return <span className="brand-icon" aria-hidden style={{ width: size, height: size, maskImage: url, WebkitMaskImage: url }} />;
}

export function Modal({ open, onOpenChange, title, description, children, footer, wide }: {
  open: boolean; onOpenChange: (open: boolean) => void; title: ReactNode; description?: ReactNode; children?: ReactNode; footer?: ReactNode; wide?: boolean;
}) {
  const t = useT();
  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="modal__overlay" />
        <Dialog.Content className={cx('modal', wide && 'modal--wide')}>
          <div className="modal__head">
            <Dialog.Title className="t-h2">{title}</Dialog.Title>
            <Dialog.Close asChild>
              <button type="button" className="modal__close" aria-label={t('common.close')} title={t('common.close')}>
                <X size={16} aria-hidden />
              </button>
            </Dialog.Close>
          </div>
          {description ? (
            <Dialog.Description className="modal__desc">{description}</Dialog.Description>
          ) : (
            <Dialog.Description className="sr-only">{title}</Dialog.Description>
          )}
          {children}
          {footer ? <div className="modal__foot">{footer}</div> : null}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export function ConfirmDialog({ open, onOpenChange, title, description, confirmLabel, danger, onConfirm }: {
  open: boolean; onOpenChange: (open: boolean) => void; title: ReactNode; description?: ReactNode; confirmLabel: ReactNode; danger?: boolean; onConfirm: () => void;
}) {
  const t = useT();
  return (
    <Modal
      open={open}
      onOpenChange={onOpenChange}
      title={title}
      description={description}
      footer={
        <>
          <Button variant="ghost" onClick={() => onOpenChange(false)}>
            {t('common.cancel')}
          </Button>
          <Button
            variant={danger ? 'danger' : 'primary'}
            onClick={() => {
              onConfirm();
              onOpenChange(false);
            }}
          >
            {confirmLabel}
          </Button>
        </>
      }
    />
  );
}

export function TextPromptDialog({ open, onOpenChange, title, initial, label, confirmLabel, onConfirm }: {
  open: boolean; onOpenChange: (open: boolean) => void; title: ReactNode; initial: string; label: string; confirmLabel: ReactNode; onConfirm: (text: string) => void;
}) {
  const t = useT();
  const [text, setText] = useState(initial);
  useEffect(() => {
    if (open) setText(initial);
  }, [open, initial]);
  const trimmed = text.trim();
  const confirm = () => {
    if (!trimmed) return;
    onConfirm(trimmed);
    onOpenChange(false);
  };
  return (
    <Modal
      open={open}
      onOpenChange={onOpenChange}
      title={title}
      footer={
        <>
          <Button variant="ghost" onClick={() => onOpenChange(false)}>
            {t('common.cancel')}
          </Button>
          <Button variant="primary" disabled={!trimmed} onClick={confirm}>
            {confirmLabel}
          </Button>
        </>
      }
    >
      <TextInput value={text} onChange={setText} ariaLabel={label} autoFocus width="100%" onEnter={confirm} />
    </Modal>
  );
}

export function CaptionButton({ label, onClick, danger, children }: { label: string; onClick: () => void; danger?: boolean; children: ReactNode }) {
  return (
    <button type="button" className={cx('caption-btn', danger && 'caption-btn--close')} aria-label={label} title={label} onClick={onClick}>
      {children}
    </button>
  );
}
