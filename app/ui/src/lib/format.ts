import type { Lang } from '../i18n';

const DASH = '–';

function locale(lang: Lang | undefined): string {
  return (lang ?? 'de') === 'en' ? 'en-US' : 'de-DE';
}

export function formatNumber(value: number, lang: Lang = 'de', digits = 0): string {
  return new Intl.NumberFormat(locale(lang), {
    minimumFractionDigits: digits,
    maximumFractionDigits: digits,
  }).format(value);
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatBytes(bytes: number, lang: Lang = 'de'): string {
  let value = Number.isFinite(bytes) ? bytes : 0;
  let unit = 0;
  while (Math.abs(value) >= 1000 && unit < UNITS.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const digits = unit === 0 ? 0 : Math.abs(value) < 10 ? 1 : 0;
  return `${formatNumber(value, lang, digits)} ${UNITS[unit]}`;
}

export function formatMs(us: number | null | undefined, lang: Lang = 'de'): string {
  if (us === null || us === undefined || !Number.isFinite(us)) return DASH;
  const ms = us / 1000;
  return formatNumber(ms, lang, Math.abs(ms) < 10 ? 1 : 0);
}

export function formatUptime(sinceMs: number | null | undefined, now: number = Date.now()): string {
  if (sinceMs === null || sinceMs === undefined || !Number.isFinite(sinceMs) || sinceMs === 0) return DASH;
  const s = Math.max(0, Math.floor((now - sinceMs) / 1000));
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (d >= 1) return `${d} d ${h} h`;
  if (s >= 3600) return `${h} h ${m} min`;
  if (s >= 60) return `${m} min`;
  return `${s} s`;
}

export function formatClock(seconds: number): string {
  const total = Math.max(0, Math.floor(seconds));
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, '0')}`;
}

export function formatRelative(time: number, lang: Lang = 'de', now: number = Date.now()): string {
  const rtf = new Intl.RelativeTimeFormat(locale(lang), { numeric: 'auto' });
  const diff = (time - now) / 1000;
  const abs = Math.abs(diff);
  if (abs < 60) return rtf.format(Math.round(diff), 'second');
  if (abs < 3600) return rtf.format(Math.round(diff / 60), 'minute');
  if (abs < 86400) return rtf.format(Math.round(diff / 3600), 'hour');
  return rtf.format(Math.round(diff / 86400), 'day');
}

export type Quality = 'excellent' | 'good' | 'fair' | 'poor';

export function linkQuality(rttUs: number | null | undefined, link: unknown): Quality {
  if (rttUs === null || rttUs === undefined || !Number.isFinite(rttUs)) return 'poor';
  const ms = rttUs / 1000;
  const r = link === 'wireless' ? 3 : 1;
  if (ms < 2 * r) return 'excellent';
  if (ms < 8 * r) return 'good';
  if (ms < 25 * r) return 'fair';
  return 'poor';
}

export function baseName(path: string): string {
  const parts = path.split(/[\\/]/).filter((p) => p.length > 0);
  return parts.length > 0 ? parts[parts.length - 1]! : path;
}

function readVersion(text: string): [number, number, number] | null {
  const m = /^[vV]?(\d+)(?:\.(\d+))?(?:\.(\d+))?/.exec(text.trim());
  if (!m) return null;
  return [Number(m[1]), Number(m[2] ?? 0), Number(m[3] ?? 0)];
}

export function compareVersions(a: string, b: string): number | null {
  if (typeof a !== 'string' || typeof b !== 'string') return null;
  const x = readVersion(a);
  const y = readVersion(b);
  if (!x || !y) return null;
  for (let i = 0; i < 3; i++) if (x[i] !== y[i]) return x[i]! - y[i]!;
  return 0;
}

export function installerVersion(path: string): string | null {
  const m = /corvane-setup-(\d+)\.(\d+)\.(\d+)/i.exec(baseName(path));
  return m ? `${m[1]}.${m[2]}.${m[3]}` : null;
}
