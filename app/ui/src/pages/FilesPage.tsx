import { useEffect, useState } from 'react';
import { ArrowDown, ArrowUp, Check, CloudUpload, FolderOpen, Trash2, X } from 'lucide-react';
import { hostInterface } from '../host';
import { formatBytes, formatRelative } from '../lib/format';
import { arr, bool, num, numOrNull, obj, str, strOrNull } from '../lib/safe';
import type { Lang } from '../i18n';
import { useApp, useT, type AppState } from '../store/store';
import { Banner, Button, Card, PageHeader, Pill, Segmented, SelectField, SettingRow, SwitchRow, type Option } from '../components/ui';
import { isConnected } from './dashboard';

export const MAX_SIZE_CHOICES_MB = [16, 64, 256, 512, 1024, 4096] as const;
export const EAGER_CHOICES_KB = [256, 1024, 4096] as const;
const PARALLEL_CHOICES = [1, 2, 4, 8] as const;

export interface Transfer {
  id: unknown;
  direction: 'send' | 'receive';
  name: string;
  files: number;
  total_bytes: number;
  done_bytes: number;
  status: string;
  started_unix_ms: number | null;
}

export function readTransfers(state: AppState | null): Transfer[] {
  return arr(obj(state).transfers)
    .map(obj)
    .map((r) => ({
      id: r.id,
      direction: r.direction === 'receive' ? 'receive' : 'send',
      name: str(r.name),
      files: num(r.files, 1),
      total_bytes: num(r.total_bytes),
      done_bytes: num(r.done_bytes),
      status: str(r.status),
      started_unix_ms: numOrNull(r.started_unix_ms),
    }));
}

export function progressPercent(done: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.min(100, Math.max(0, Math.round((done / total) * 100)));
}

type Tone = 'accent' | 'primary' | 'danger';

/** Text, pill tone and icon look of a transfer status; any word the page does not know is a failure. */
export function transferStatusKey(status: string): { key: string; tone: Tone; icon: 'running' | 'done' | 'failed' | 'unknown' } {
  switch (status) {
    case 'running':
      return { key: 'files.statusRunning', tone: 'accent', icon: 'running' };
    case 'done':
      return { key: 'files.statusDone', tone: 'primary', icon: 'done' };
    case 'cancelled':
      return { key: 'files.statusCancelled', tone: 'danger', icon: 'failed' };
    case 'failed':
      return { key: 'files.statusFailed', tone: 'danger', icon: 'failed' };
    default:
      return { key: 'files.statusFailed', tone: 'danger', icon: 'unknown' };
  }
}

/** The fixed choices, and the configured value as one more when it is none of them. */
export function sizeOptions(choices: readonly number[], configured: number, label: (n: number) => string, extraUnit: string): Option[] {
  const opts: Option[] = choices.map((n) => ({ value: String(n), label: label(n) }));
  if (!choices.includes(configured)) opts.push({ value: String(configured), label: `${configured} ${extraUnit}` });
  return opts;
}

export const maxSizeLabel = (mb: number) => (mb >= 1024 ? `${mb / 1024} GB` : `${mb} MB`);
export const eagerLabel = (kb: number) => (kb >= 1024 ? `${kb / 1024} MB` : `${kb} KB`);

/** The partner's name: the connected one, else the first paired device. */
export function partnerName(state: AppState | null): string | null {
  const s = obj(state);
  return strOrNull(obj(obj(s.connection).peer).name) ?? strOrNull(obj(arr(s.peers)[0]).name);
}

export function transferMeta(tr: Transfer, t: (k: string, p?: Record<string, unknown>) => string, lang: Lang, now = Date.now()): string {
  const parts = [tr.direction === 'receive' ? t('files.received') : t('files.sent')];
  if (tr.files > 1) parts.push(t('files.fileCount', { n: tr.files }));
  parts.push(tr.status === 'running' ? `${formatBytes(tr.done_bytes, lang)} / ${formatBytes(tr.total_bytes, lang)}` : formatBytes(tr.total_bytes, lang));
  if (tr.started_unix_ms !== null && tr.started_unix_ms > 0) parts.push(formatRelative(tr.started_unix_ms, lang, now));
  return parts.join(' · ');
}

export function DropZone({ name, enabled }: { name: string; enabled: boolean }) {
  const t = useT();
  const send = useApp((s) => s.send);
  const [hover, setHover] = useState(false);

  useEffect(() => {
    // Drops are the page's only while it shows; a new subscription follows the enabled state.
    const off = hostInterface().onFileDrop((d) => {
      if (d.type === 'enter' || d.type === 'over') setHover(true);
      else if (d.type === 'leave') setHover(false);
      else if (d.type === 'drop') {
        setHover(false);
        if (enabled && d.paths.length > 0) void send({ type: 'send_files', paths: d.paths });
      }
    });
    return off;
  }, [enabled, send]);

  const pick = async () => {
    let paths: string[];
    try {
      paths = await hostInterface().pickFiles();
    } catch {
      paths = [];
    }
    if (paths.length > 0) await send({ type: 'send_files', paths });
  };

  const cls = ['dropzone', hover && 'dropzone--hover', !enabled && 'dropzone--off'].filter(Boolean).join(' ');
  return (
    <section className={cls} aria-label={t('files.drop')} aria-disabled={enabled ? undefined : true}>
      <CloudUpload className="dropzone__icon" size={40} aria-hidden />
      <div className="dropzone__title">{hover ? t('files.dropActive', { name }) : t('files.drop')}</div>
      {enabled ? (
        <>
          <div className="muted">{t('files.dropOr')}</div>
          <Button onClick={() => void pick()}>{t('files.pick')}</Button>
        </>
      ) : (
        <div className="muted">{t('files.needPeer')}</div>
      )}
    </section>
  );
}

const ICONS = { running: null, done: Check, failed: X, unknown: X } as const;

export function TransferRow({ transfer }: { transfer: Transfer }) {
  const t = useT();
  const lang = useApp((s) => s.lang);
  const send = useApp((s) => s.send);
  const st = transferStatusKey(transfer.status);
  const running = transfer.status === 'running';
  const pct = progressPercent(transfer.done_bytes, transfer.total_bytes);
  const Icon = running ? (transfer.direction === 'receive' ? ArrowDown : ArrowUp) : ICONS[st.icon];
  return (
    <li className="transfer">
      <span className={`transfer__icon transfer__icon--${st.icon}`} aria-hidden>
        {Icon ? <Icon size={16} /> : null}
      </span>
      <div className="transfer__main">
        <div className="transfer__name">{transfer.name}</div>
        <div className="transfer__meta muted">{transferMeta(transfer, t, lang)}</div>
        {running ? (
          <div className="progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct} aria-label={transfer.name}>
            <div className="progress__fill" style={{ width: `${pct}%` }} />
          </div>
        ) : null}
      </div>
      <Pill tone={st.tone}>{t(st.key)}</Pill>
      {transfer.status === 'done' ? (
        <Button size="sm" variant="ghost" onClick={() => void send({ type: 'show_transfer_in_folder', transfer_id: transfer.id })}>
          {t('files.showInFolder')}
        </Button>
      ) : null}
    </li>
  );
}

export function FilesPage() {
  const t = useT();
  const state = useApp((s) => s.state);
  const config = useApp((s) => s.config);
  const update = useApp((s) => s.updateConfig);
  const send = useApp((s) => s.send);
  if (!state || !config) return null;

  const connected = isConnected(state);
  const transfers = readTransfers(state);
  const files = obj(config.files);
  const clip = obj(config.clipboard);
  const folder = str(files.target_dir);
  const maxSize = num(clip.max_size_mb, 512);
  const eager = num(clip.eager_limit_kb, 1024);
  const setIn = (section: 'files' | 'clipboard', key: string, value: unknown) =>
    update((c) => {
      c[section] = { ...obj(c[section]), [key]: value };
    });
  const clipSwitch = (key: string, title: string, description?: string) => (
    <SwitchRow key={key} title={t(title)} description={description ? t(description) : undefined} checked={bool(clip[key], true)} onChange={(v) => setIn('clipboard', key, v)} />
  );

  const changeFolder = async () => {
    let chosen: string | null;
    try {
      chosen = await hostInterface().pickFolder();
    } catch {
      chosen = null;
    }
    if (chosen) setIn('files', 'target_dir', chosen);
  };

  return (
    <>
      <PageHeader title={t('files.title')} subtitle={t('files.subtitle')} />
      {!connected ? <Banner tone="info" title={t('files.needPeer')} /> : null}
      <DropZone name={partnerName(state) ?? t('common.otherDevice')} enabled={connected} />
      <Card
        title={t('files.history')}
        actions={
          transfers.some((tr) => tr.status !== 'running') ? (
            <Button size="sm" variant="ghost" icon={<Trash2 size={14} aria-hidden />} onClick={() => void send({ type: 'clear_transfer_history' })}>
              {t('files.clearHistory')}
            </Button>
          ) : null
        }
      >
        {transfers.length === 0 ? (
          <p className="muted">{t('files.historyEmpty')}</p>
        ) : (
          <ul className="transfers">
            {transfers.map((tr, i) => (
              <TransferRow key={`${String(tr.id)}-${i}`} transfer={tr} />
            ))}
          </ul>
        )}
      </Card>
      <div className="two-cols">
        <Card title={t('files.targetTitle')}>
          <SettingRow title={t('files.targetFolder')} description={folder || t('files.targetDefault')}>
            <div className="row__buttons">
              <Button size="sm" onClick={() => void changeFolder()}>
                {t('common.change')}
              </Button>
              <Button size="sm" variant="ghost" icon={<FolderOpen size={14} aria-hidden />} onClick={() => void send({ type: 'open_incoming_folder' })}>
                {t('files.openFolder')}
              </Button>
            </div>
          </SettingRow>
          <SettingRow title={t('files.parallel')} description={t('files.parallelHint')}>
            <Segmented
              size="sm"
              ariaLabel={t('files.parallel')}
              value={String(num(files.parallel_streams, 4))}
              onChange={(v) => setIn('files', 'parallel_streams', Number(v))}
              options={PARALLEL_CHOICES.map((n) => ({ value: String(n), label: String(n) }))}
            />
          </SettingRow>
        </Card>
        <Card title={t('clip.title')}>
          {clipSwitch('send', 'clip.send', 'clip.sendHint')}
          {clipSwitch('receive', 'clip.receive', 'clip.receiveHint')}
          {clipSwitch('sync_images', 'clip.images')}
          {clipSwitch('sync_rich_text', 'clip.richText')}
          {clipSwitch('sync_files', 'clip.files')}
          {clipSwitch('files_on_arrival', 'clip.filesOnArrival', 'clip.filesOnArrivalHint')}
          {clipSwitch('respect_sensitive', 'clip.sensitive', 'clip.sensitiveHint')}
          <SettingRow title={t('clip.maxSize')}>
            <SelectField
              width={140}
              ariaLabel={t('clip.maxSize')}
              value={String(maxSize)}
              onChange={(v) => setIn('clipboard', 'max_size_mb', Number(v))}
              options={sizeOptions(MAX_SIZE_CHOICES_MB, maxSize, maxSizeLabel, 'MB')}
            />
          </SettingRow>
          <SettingRow title={t('clip.eager')} description={t('clip.eagerHint')}>
            <SelectField
              width={140}
              ariaLabel={t('clip.eager')}
              value={String(eager)}
              onChange={(v) => setIn('clipboard', 'eager_limit_kb', Number(v))}
              options={sizeOptions(EAGER_CHOICES_KB, eager, eagerLabel, 'KB')}
            />
          </SettingRow>
        </Card>
      </div>
    </>
  );
}
