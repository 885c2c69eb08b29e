import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { Copy, FolderOpen, RefreshCw } from 'lucide-react';
import { hostInterface } from '../host';
import { arr, bool, num, obj, objOrNull, str } from '../lib/safe';
import { useApp, useT } from '../store/store';
import { Button, Modal, SelectField, TextInput } from '../components/ui';

export const MAX_LINES = 5000;

export function formatLogSize(size: number): string {
  if (size >= 1048576) return `${(size / 1024 / 1024).toFixed(1)} MB`;
  if (size >= 1024) return `${Math.round(size / 1024)} KB`;
  return `${size} B`;
}

export function shownLines(content: string, filter: string): string[] {
  const f = filter.trim().toLowerCase();
  const lines = content.split(/\r?\n/);
  const kept = f ? lines.filter((l) => l.toLowerCase().includes(f)) : lines;
  return kept.slice(-MAX_LINES);
}

export function lineTone(line: string): 'error' | 'warn' | null {
  if (/\bERROR\b/.test(line)) return 'error';
  if (/\bWARN\b/.test(line)) return 'warn';
  return null;
}

interface LogFile {
  name: string;
  size: number;
  truncated: boolean;
}

export function pickFile(files: LogFile[], current: string): string {
  if (files.some((f) => f.name === current)) return current;
  return (files.find((f) => f.name.startsWith('agent.log')) ?? files[0])?.name ?? '';
}

export function PeerLogsDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const t = useT();
  const peerLogs = useApp((s) => s.peerLogs);
  const send = useApp((s) => s.send);
  const [loading, setLoading] = useState(false);
  const [selected, setSelected] = useState('');
  const [log, setLog] = useState<{ name: string; content: string } | null>(null);
  const [filter, setFilter] = useState('');
  const box = useRef<HTMLDivElement>(null);
  // Each load gets a number; a reply for an older one is dropped.
  const loadSeq = useRef(0);

  const files: LogFile[] = arr(peerLogs?.files).map((f) => {
    const o = obj(f);
    return { name: str(o.name), size: num(o.size), truncated: bool(o.truncated) };
  });

  const fetchLogs = async () => {
    setLoading(true);
    const reply = await send({ type: 'fetch_peer_logs' });
    if (reply === undefined) setLoading(false);
  };

  useEffect(() => {
    if (open && !peerLogs && !loading) void fetchLogs();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  useEffect(() => {
    if (!peerLogs) return;
    setLoading(false);
    setSelected((cur) => pickFile(files, cur));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [peerLogs?.at]);

  useEffect(() => {
    if (!open || !selected) return;
    const seq = ++loadSeq.current;
    void send({ type: 'get_peer_log', name: selected }).then((reply) => {
      const r = objOrNull(reply);
      if (seq === loadSeq.current && r) setLog({ name: selected, content: str(r.content) });
    });
    return () => {
      loadSeq.current += 1;
    };
  }, [open, selected, peerLogs?.at, send]);

  const lines = log ? shownLines(log.content, filter) : [];
  useLayoutEffect(() => {
    const el = box.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [lines.length, log, filter]);

  const file = files.find((f) => f.name === selected);
  let body: React.ReactNode;
  if (peerLogs?.error) body = <p className="form-error">{peerLogs.error}</p>;
  else if (!peerLogs || files.length === 0) body = <p className="muted">{loading ? t('peerLogs.loading') : t('peerLogs.none')}</p>;
  else
    body = (
      <>
        <div className="logs-bar">
          <SelectField width={280} ariaLabel={t('peerLogs.file')} value={selected} options={files.map((f) => ({ value: f.name, label: `${f.name} (${formatLogSize(f.size)})` }))} onChange={setSelected} />
          <TextInput width={220} value={filter} onChange={setFilter} placeholder={t('peerLogs.filter')} ariaLabel={t('peerLogs.filter')} />
          <span className="muted">
            {t('peerLogs.lines', { n: lines.length })}
            {file?.truncated ? ` · ${t('peerLogs.truncated')}` : ''}
          </span>
        </div>
        <div className="logs-text" ref={box} tabIndex={0} role="log" aria-label={t('peerLogs.file')}>
          {lines.map((l, i) => {
            const tone = lineTone(l);
            return (
              <span key={i} className={tone ? `logs-line logs-line--${tone}` : 'logs-line'}>
                {l}
                {'\n'}
              </span>
            );
          })}
        </div>
      </>
    );

  return (
    <Modal
      wide
      open={open}
      onOpenChange={onOpenChange}
      title={peerLogs?.peer ? t('peerLogs.titleFrom', { peer: peerLogs.peer }) : t('peerLogs.title')}
      description={t('peerLogs.description')}
      footer={
        <>
          <Button size="sm" icon={<Copy size={14} aria-hidden />} disabled={!log} onClick={() => void navigator.clipboard?.writeText(lines.join('\n')).catch(() => {})}>
            {t('peerLogs.copy')}
          </Button>
          <Button size="sm" icon={<FolderOpen size={14} aria-hidden />} disabled={!peerLogs?.folder} onClick={() => peerLogs?.folder && void hostInterface().revealPath(peerLogs.folder).catch(() => {})}>
            {t('peerLogs.openFolder')}
          </Button>
          <Button size="sm" variant="primary" loading={loading} icon={<RefreshCw size={14} aria-hidden />} onClick={() => void fetchLogs()}>
            {t('peerLogs.refresh')}
          </Button>
        </>
      }
    >
      {body}
    </Modal>
  );
}
