import { act, fireEvent, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { flush } from '../test/fakeHost';
import { sampleState } from '../test/harness';
import { agentConfig, choose, loadedPage, selectOptions, sent } from '../test/pages';
import { FilesPage, eagerLabel, maxSizeLabel, partnerName, progressPercent, sizeOptions, transferMeta, transferStatusKey, type Transfer } from './FilesPage';
import { translate } from '../i18n';

const row = (over: Partial<Transfer> & Record<string, unknown> = {}) => ({
  id: 7, direction: 'send', name: 'bericht.pdf', files: 1, total_bytes: 4_000_000, done_bytes: 1_200_000, status: 'done', path: '/tmp/bericht.pdf', started_unix_ms: Date.now() - 5 * 60_000, ...over,
});

function filesState(transfers: unknown[] = [], conn = 'connected', over: Record<string, unknown> = {}) {
  return { connection: { state: conn, peer: conn === 'idle' ? null : { name: 'Laptop' }, rtt_us: 1000 }, peers: [{ id: 'l', name: 'Laptop-Alt' }], transfers, ...over };
}

const ok = (r: Record<string, any>) =>
  ['send_files', 'clear_transfer_history', 'show_transfer_in_folder', 'open_incoming_folder'].includes(r.type) ? { ok: true } : undefined;

const cfg = (store: { getState(): { config: unknown } }) => store.getState().config as any;

describe('files page helpers', () => {
  it.each([
    [0, 0, 0],
    [5, 0, 0],
    [1, 3, 33],
    [2, 3, 67],
    [3, 3, 100],
    [9, 3, 100],
  ])('%i of %i bytes is %i %%', (done, total, pct) => {
    expect(progressPercent(done, total)).toBe(pct);
  });

  it.each([
    ['running', 'files.statusRunning', 'accent', 'running'],
    ['done', 'files.statusDone', 'primary', 'done'],
    ['cancelled', 'files.statusCancelled', 'danger', 'failed'],
    ['failed', 'files.statusFailed', 'danger', 'failed'],
    ['paused', 'files.statusFailed', 'danger', 'unknown'],
    ['', 'files.statusFailed', 'danger', 'unknown'],
  ])('status %j', (status, key, tone, icon) => {
    expect(transferStatusKey(status)).toEqual({ key, tone, icon });
  });

  it('the size choices keep a stored value that is none of them, as the last option', () => {
    expect(sizeOptions([16, 64, 256, 512, 1024, 4096], 100, maxSizeLabel, 'MB').map((o) => [o.value, o.label])).toEqual([
      ['16', '16 MB'], ['64', '64 MB'], ['256', '256 MB'], ['512', '512 MB'], ['1024', '1 GB'], ['4096', '4 GB'], ['100', '100 MB'],
    ]);
    expect(sizeOptions([256, 1024, 4096], 1024, eagerLabel, 'KB').map((o) => o.label)).toEqual(['256 KB', '1 MB', '4 MB']);
    expect(sizeOptions([256, 1024, 4096], 2000, eagerLabel, 'KB').at(-1)!.label).toBe('2000 KB');
  });

  it('meta line: direction, file count above one, sizes, relative start', () => {
    const t = (k: string, p?: Record<string, unknown>) => translate('de', k, p as never);
    const now = 1_800_000_000_000;
    const tr = { id: 1, direction: 'receive', name: 'x', files: 3, total_bytes: 4_000_000, done_bytes: 1_200_000, status: 'running', started_unix_ms: now - 5 * 60_000 } as Transfer;
    const ago = new Intl.RelativeTimeFormat('de-DE', { numeric: 'auto' }).format(-5, 'minute');
    expect(transferMeta(tr, t, 'de', now)).toBe(`Empfangen · 3 Dateien · 1,2 MB / 4,0 MB · ${ago}`);
    expect(transferMeta({ ...tr, files: 1, status: 'done', direction: 'send' }, t, 'de', now)).toBe(`Gesendet · 4,0 MB · ${ago}`);
    expect(transferMeta({ ...tr, files: 1, status: 'done', started_unix_ms: null }, t, 'de', now)).toBe('Empfangen · 4,0 MB');
  });

  it('the partner is the connected one, else the first paired one', () => {
    expect(partnerName(sampleState(filesState()))).toBe('Laptop');
    expect(partnerName(sampleState(filesState([], 'idle')))).toBe('Laptop-Alt');
    expect(partnerName(sampleState(filesState([], 'idle', { peers: [] })))).toBeNull();
  });
});

describe('FilesPage', () => {
  const drop = (f: { emit(n: string, p: unknown): void }, payload: unknown) => act(() => f.emit('window://file-drop', payload));

  it('a drop while connected sends every dropped path; hovering names the partner', async () => {
    const { f } = await loadedPage(<FilesPage />, { state: filesState(), answer: ok });
    await act(async () => flush());
    expect(screen.getByText('Dateien hier ablegen')).toBeInTheDocument();
    drop(f, { type: 'enter' });
    expect(screen.getByText('Loslassen, um an Laptop zu senden')).toBeInTheDocument();
    expect(document.querySelector('.dropzone')).toHaveClass('dropzone--hover');
    drop(f, { type: 'leave' });
    expect(screen.getByText('Dateien hier ablegen')).toBeInTheDocument();
    drop(f, { type: 'over' });
    drop(f, { type: 'drop', paths: ['/home/u/a.txt', '/home/u/Bilder'] });
    await act(async () => flush());
    expect(document.querySelector('.dropzone')).not.toHaveClass('dropzone--hover');
    drop(f, { type: 'drop', paths: [] });
    await act(async () => flush());
    expect(sent(f, 'send_files')).toEqual([{ type: 'send_files', paths: ['/home/u/a.txt', '/home/u/Bilder'] }]);
  });

  it('a drop while not connected sends nothing and the zone says to connect first', async () => {
    const { f, store } = await loadedPage(<FilesPage />, { state: filesState([], 'idle'), answer: ok });
    await act(async () => flush());
    expect(screen.getAllByText('Verbinde zuerst ein Partnergerät, um Dateien zu senden.')).toHaveLength(2);
    expect(screen.queryByRole('button', { name: 'Dateien auswählen …' })).toBeNull();
    expect(document.querySelector('.dropzone')).toHaveClass('dropzone--off');
    drop(f, { type: 'enter' });
    expect(screen.getByText('Loslassen, um an Laptop-Alt zu senden')).toBeInTheDocument();
    drop(f, { type: 'drop', paths: ['/a'] });
    await act(async () => flush());
    expect(sent(f, 'send_files')).toEqual([]);
    // Once connected the same subscription is renewed and drops go out.
    act(() => store.setState({ state: sampleState(filesState()) }));
    await act(async () => flush());
    expect(f.listenerCount('window://file-drop')).toBe(1);
    drop(f, { type: 'drop', paths: ['/a'] });
    await act(async () => flush());
    expect(sent(f, 'send_files')).toEqual([{ type: 'send_files', paths: ['/a'] }]);
  });

  it('leaving the page ends its drop subscription', async () => {
    const { f, view } = await loadedPage(<FilesPage />, { state: filesState(), answer: ok });
    await act(async () => flush());
    expect(f.listenerCount('window://file-drop')).toBe(1);
    view.unmount();
    expect(f.listenerCount('window://file-drop')).toBe(0);
  });

  it('the file dialog sends what was chosen, and nothing when it was cancelled', async () => {
    const { f } = await loadedPage(<FilesPage />, { state: filesState(), answer: ok });
    const pick = async (answer: unknown) => {
      fireEvent.click(screen.getByRole('button', { name: 'Dateien auswählen …' }));
      await act(async () => flush());
      const call = f.calls.find((c) => c.cmd === 'dialog_pick_files')!;
      f.calls.splice(f.calls.indexOf(call), 1);
      call.resolve(answer);
      await act(async () => flush());
    };
    await pick([]);
    await pick(null);
    await pick(['C:\\a.txt', 'C:\\b.txt']);
    expect(sent(f, 'send_files')).toEqual([{ type: 'send_files', paths: ['C:\\a.txt', 'C:\\b.txt'] }]);
  });

  it('history rows: icon, name, meta, progress, pill, and the folder button on finished ones', async () => {
    const transfers = [
      row({ id: 1, status: 'running', total_bytes: 0, done_bytes: 0, name: 'leer.bin' }),
      row({ id: 2, status: 'done', files: 3, name: 'Fotos' }),
      row({ id: 3, status: 'weird', name: 'seltsam.zip' }),
      row({ id: 4, status: 'cancelled', name: 'abgebrochen.iso' }),
    ];
    const { f } = await loadedPage(<FilesPage />, { state: filesState(transfers), answer: ok });
    const items = screen.getAllByRole('listitem');
    expect(items.map((i) => i.querySelector('.transfer__name')?.textContent)).toEqual(['leer.bin', 'Fotos', 'seltsam.zip', 'abgebrochen.iso']);
    expect(within(items[0]!).getByRole('progressbar', { name: 'leer.bin' })).toHaveAttribute('aria-valuenow', '0');
    expect(within(items[0]!).getByText('Läuft')).toBeInTheDocument();
    expect(items[1]!.querySelector('.transfer__meta')?.textContent).toMatch(/^Gesendet · 3 Dateien · 4,0 MB · /);
    expect(items[3]!.querySelector('.transfer__meta')?.textContent).not.toContain('Dateien');
    expect(within(items[2]!).getByText('Fehlgeschlagen')).toBeInTheDocument();
    expect(items[2]!.querySelector('.transfer__icon')).toHaveClass('transfer__icon--unknown');
    expect(within(items[3]!).getByText('Abgebrochen')).toBeInTheDocument();
    expect(screen.getAllByRole('button', { name: 'Im Ordner zeigen' })).toHaveLength(1);
    fireEvent.click(within(items[1]!).getByRole('button', { name: 'Im Ordner zeigen' }));
    fireEvent.click(screen.getByRole('button', { name: 'Verlauf leeren' }));
    await act(async () => flush());
    expect(sent(f, 'show_transfer_in_folder')).toEqual([{ type: 'show_transfer_in_folder', transfer_id: 2 }]);
    expect(sent(f, 'clear_transfer_history')).toHaveLength(1);
    // The list follows the agent, not the button.
    expect(screen.getAllByRole('listitem')).toHaveLength(4);
  });

  it('an empty history explains itself; only running transfers offer no clearing', async () => {
    const { store } = await loadedPage(<FilesPage />, { state: filesState([]) });
    expect(screen.getByText('Noch keine Übertragungen. Ziehe Dateien in die Fläche oben oder nutze „Senden an“ im Explorer.')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Verlauf leeren' })).toBeNull();
    act(() => store.setState({ state: sampleState(filesState([row({ status: 'running' }), row({ id: 8, status: 'running' })])) }));
    expect(screen.getAllByRole('progressbar')).toHaveLength(2);
    expect(screen.getAllByRole('progressbar')[0]).toHaveAttribute('aria-valuenow', '30');
    expect(screen.queryByRole('button', { name: 'Verlauf leeren' })).toBeNull();
  });

  it('the receive folder: a chosen folder is stored, a cancelled dialog changes nothing', async () => {
    const { f, store } = await loadedPage(<FilesPage />, { state: filesState(), answer: ok });
    expect(screen.getByText('Standard: Downloads\\Corvane')).toBeInTheDocument();
    const pickFolder = async (answer: unknown) => {
      fireEvent.click(screen.getByRole('button', { name: 'Ändern' }));
      await act(async () => flush());
      const call = f.calls.find((c) => c.cmd === 'dialog_pick_folder')!;
      f.calls.splice(f.calls.indexOf(call), 1);
      call.resolve(answer);
      await act(async () => flush());
    };
    await pickFolder(null);
    expect(cfg(store).files.target_dir).toBe('');
    await pickFolder('/home/u/Eingang');
    expect(cfg(store).files.target_dir).toBe('/home/u/Eingang');
    expect(screen.getByText('/home/u/Eingang')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Ordner öffnen' }));
    await act(async () => flush());
    expect(sent(f, 'open_incoming_folder')).toHaveLength(1);
  });

  it('a stored maximum of 100 MB is an extra option, selected after the six fixed ones', async () => {
    await loadedPage(<FilesPage />, { state: filesState(), config: agentConfig({ clipboard: { max_size_mb: 100 } }) });
    expect(screen.getByRole('combobox', { name: 'Maximale Größe' })).toHaveTextContent('100 MB');
    expect(await selectOptions('Maximale Größe')).toEqual(['16 MB', '64 MB', '256 MB', '512 MB', '1 GB', '4 GB', '100 MB']);
    expect(await selectOptions('Sofort senden bis')).toEqual(['256 KB', '1 MB', '4 MB']);
  });

  it('every switch, select and the stream count write their keys as numbers and flags', async () => {
    const { store } = await loadedPage(<FilesPage />, { state: filesState() });
    for (const name of ['An das Partnergerät senden', 'Vom Partnergerät empfangen', 'Bilder', 'Formatierter Text', 'Dateien', 'Dateien erst beim Wechsel übernehmen', 'Inhalte von Passwort-Managern nie übertragen'])
      fireEvent.click(screen.getByRole('switch', { name }));
    await choose('Maximale Größe', '4 GB');
    await choose('Sofort senden bis', '256 KB');
    fireEvent.click(within(screen.getByRole('radiogroup', { name: 'Gleichzeitige Übertragungen' })).getByRole('radio', { name: '8' }));
    expect(cfg(store).clipboard).toEqual({
      send: false, receive: false, sync_images: false, sync_rich_text: false, sync_files: false, files_on_arrival: false, respect_sensitive: false, max_size_mb: 4096, eager_limit_kb: 256,
    });
    expect(cfg(store).files.parallel_streams).toBe(8);
  });

  it('names with markup stay text', async () => {
    await loadedPage(<FilesPage />, { state: filesState([row({ name: '<img src=x onerror=alert(1)>.txt' })]) });
    expect(screen.getByText('<img src=x onerror=alert(1)>.txt')).toBeInTheDocument();
    expect(document.querySelector('.transfers img')).toBeNull();
  });
});
