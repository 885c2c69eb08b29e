import { act, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { flush } from '../test/fakeHost';
import { loadedPage, sent } from '../test/pages';
import { PeerLogsDialog, formatLogSize, lineTone, pickFile, shownLines } from './PeerLogsDialog';

describe('partner log helpers', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '2 KB'],
    [1048575, '1024 KB'],
    [1048576, '1.0 MB'],
    [5 * 1048576 + 300000, '5.3 MB'],
  ])('%i bytes are %s', (n, text) => {
    expect(formatLogSize(n)).toBe(text);
  });

  it('keeps the last 5000 lines, after the filter, split at LF and CR LF', () => {
    const content = Array.from({ length: 12000 }, (_, i) => `line ${i}${i % 4000 === 7 ? ' Needle' : ''}`).join('\r\n');
    const all = shownLines(content, '');
    expect(all).toHaveLength(5000);
    expect(all[0]).toBe('line 7000');
    expect(shownLines(content, '  nEEDLE ')).toEqual(['line 7 Needle', 'line 4007 Needle', 'line 8007 Needle']);
    expect(shownLines('a\nb\r\nc', '')).toEqual(['a', 'b', 'c']);
  });

  it.each([
    ['2026-12-17 ERROR net: lost', 'error'],
    ['[ERROR] x', 'error'],
    ['3 ERRORS counted', null],
    ['error in lower case', null],
    ['WARN and ERROR', 'error'],
    ['level=WARN slow', 'warn'],
    ['WARNING only', null],
  ])('%j is %s', (line, tone) => {
    expect(lineTone(line)).toBe(tone);
  });

  it('keeps a listed choice, else agent.log, else the first', () => {
    const files = [{ name: 'app.log', size: 1, truncated: false }, { name: 'agent.log.1', size: 1, truncated: false }];
    expect(pickFile(files, 'app.log')).toBe('app.log');
    expect(pickFile(files, 'gone.log')).toBe('agent.log.1');
    expect(pickFile(files.slice(0, 1), '')).toBe('app.log');
    expect(pickFile([], 'x')).toBe('');
  });
});

const logs = (at: number, files = [{ name: 'ui.log', size: 2048, truncated: true }, { name: 'agent.log', size: 10, truncated: false }]) => ({ peer: 'Laptop', folder: '/tmp/logs', files, error: null, at });

describe('PeerLogsDialog', () => {
  it('fetches on opening, loads agent.log, drops a stale reply and shows markup as text', async () => {
    const { f, store } = await loadedPage(<PeerLogsDialog open onOpenChange={() => {}} />);
    expect(sent(f, 'fetch_peer_logs')).toHaveLength(1);
    expect(screen.getByText('Logs werden abgerufen …')).toBeInTheDocument();
    f.take('fetch_peer_logs').resolve({ started: true });
    act(() => store.setState({ peerLogs: logs(1) }));
    await act(async () => flush());
    expect(sent(f, 'get_peer_log')).toEqual([{ type: 'get_peer_log', name: 'agent.log' }]);
    const first = f.take('get_peer_log');
    act(() => store.setState({ peerLogs: logs(2) }));
    await act(async () => flush());
    first.resolve({ name: 'agent.log', content: 'old', truncated: false, size: 3 });
    f.take('get_peer_log').resolve({ name: 'agent.log', content: 'INFO ok\nERROR <b>kaputt</b>\nWARN slow', truncated: false, size: 30 });
    await act(async () => flush());
    expect(screen.queryByText('old')).toBeNull();
    const lines = [...document.querySelectorAll('.logs-line')];
    expect(lines.map((l) => [l.textContent, l.className])).toEqual([
      ['INFO ok\n', 'logs-line'],
      ['ERROR <b>kaputt</b>\n', 'logs-line logs-line--error'],
      ['WARN slow\n', 'logs-line logs-line--warn'],
    ]);
    expect(document.querySelector('.logs-text b')).toBeNull();
    expect(screen.getByText('3 Zeilen')).toBeInTheDocument();
    expect(screen.getByRole('heading', { name: 'Logs von Laptop' })).toBeInTheDocument();
  });

  it('a failed fetch ends the spinner at once; an error event shows only its text', async () => {
    const { store } = await loadedPage(<PeerLogsDialog open onOpenChange={() => {}} />, { answer: (r) => (r.type === 'fetch_peer_logs' ? new Error('Kein Gerät verbunden') : undefined) });
    await act(async () => flush());
    expect(screen.getByText('Keine Logs empfangen.')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Neu abrufen' })).toBeEnabled();
    act(() => store.setState({ peerLogs: { ...logs(3), error: 'Das andere Gerät antwortet nicht.' } }));
    expect(screen.getByText('Das andere Gerät antwortet nicht.')).toBeInTheDocument();
    expect(screen.queryByRole('combobox')).toBeNull();
  });
});
