import { act, fireEvent, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { hostInterface } from '../host';
import { flush } from '../test/fakeHost';
import { agentConfig, loadedPage, sent } from '../test/pages';
import { SettingsPage } from './SettingsPage';
import { portFromText, portTyped, splitAddresses } from './settings';

describe('settings helpers', () => {
  it.each([
    ['1024', 1024],
    ['65535', 65535],
    ['47820', 47820],
    ['1023', null],
    ['80', null],
    ['65536', null],
    ['', null],
    ['4782a', null],
    ['0', null],
  ])('port %j is %j', (text, port) => {
    expect(portFromText(text)).toBe(port);
  });

  it('typing keeps five digits', () => {
    expect(portTyped('4a7-8 2 0 9')).toBe('47820');
  });

  it.each([
    ['10.0.0.2; 10.0.0.3,10.0.0.4', ['10.0.0.2', '10.0.0.3', '10.0.0.4']],
    ['  a  b\tc ', ['a', 'b', 'c']],
    [' ,; ', []],
    ['', []],
  ])('addresses %j', (text, out) => {
    expect(splitAddresses(text)).toEqual(out);
  });
});

const flushWrite = async () => {
  await act(async () => vi.advanceTimersByTime(200));
  await act(async () => flush());
};

function lastWrite(f: Parameters<typeof sent>[0]) {
  return sent(f, 'set_config').at(-1)!.config;
}

describe('SettingsPage', () => {
  it('stores port, listen address, three announced addresses and a manual host; refuses port 80', async () => {
    vi.useFakeTimers();
    try {
      const { f } = await loadedPage(<SettingsPage />, { answer: (r) => (r.type === 'add_manual_host' ? new Error('nicht erreichbar') : undefined) });
      const port = screen.getByRole('textbox', { name: 'Port (UDP)' });
      fireEvent.change(port, { target: { value: '80' } });
      expect(port).toHaveAttribute('aria-invalid', 'true');
      fireEvent.blur(port);
      expect(port).toHaveValue('47820');
      await flushWrite();
      expect(sent(f, 'set_config')).toHaveLength(0);
      fireEvent.change(port, { target: { value: '47x900' } });
      fireEvent.keyDown(port, { key: 'Enter' });
      fireEvent.change(screen.getByRole('textbox', { name: 'Eigene Adresse(n) für die Erkennung' }), { target: { value: '10.0.0.2; 10.0.0.3,10.0.0.4' } });
      fireEvent.blur(screen.getByRole('textbox', { name: 'Eigene Adresse(n) für die Erkennung' }));
      fireEvent.change(screen.getByRole('textbox', { name: 'Lauschadresse' }), { target: { value: ' 10.0.0.2 ' } });
      fireEvent.blur(screen.getByRole('textbox', { name: 'Lauschadresse' }));
      const host = screen.getByRole('textbox', { name: 'Manuelle Adressen' });
      fireEvent.change(host, { target: { value: ' laptop.local ' } });
      fireEvent.keyDown(host, { key: 'Enter' });
      await act(async () => flush());
      expect(host).toHaveValue('');
      await flushWrite();
      expect(sent(f, 'add_manual_host')).toEqual([{ type: 'add_manual_host', host: 'laptop.local' }]);
      expect(lastWrite(f).network).toEqual({ port: 47900, bind_address: '10.0.0.2', advertise_addresses: ['10.0.0.2', '10.0.0.3', '10.0.0.4'], manual_hosts: ['laptop.local'] });
      expect(screen.getByRole('textbox', { name: 'Eigene Adresse(n) für die Erkennung' })).toHaveValue('10.0.0.2, 10.0.0.3, 10.0.0.4');

      // A host already listed does nothing and stays in the field.
      fireEvent.change(host, { target: { value: 'laptop.local' } });
      fireEvent.click(screen.getByRole('button', { name: 'Hinzufügen' }));
      await act(async () => flush());
      expect(host).toHaveValue('laptop.local');
      expect(sent(f, 'add_manual_host')).toHaveLength(1);
      fireEvent.click(screen.getByRole('button', { name: 'Entfernen: laptop.local' }));
      await flushWrite();
      expect(lastWrite(f).network.manual_hosts).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ['on the PC no sign-in switch', true, false],
    ['on the laptop the sign-in switch', false, true],
  ])('%s', async (_n, input, shown) => {
    await loadedPage(<SettingsPage />, { config: agentConfig({ device: { input_source: input } }) });
    expect(screen.queryByRole('switch', { name: 'Schon am Anmeldebildschirm steuern' }) !== null).toBe(shown);
  });

  it('a degraded link offers the partner update but not sending an installer', async () => {
    const { f } = await loadedPage(<SettingsPage />, {
      state: { connection: { state: 'degraded', peer: { name: 'Laptop' }, peer_version: '0.2.0' }, device: { version: '0.2.1', input_source: true }, update: { installer_available: true, partner_remote: true, partner_updating: null } },
      answer: (r) => (r.type === 'update_partner' ? { ok: true } : undefined),
    });
    expect(screen.getByRole('button', { name: 'Installer an Partnergerät senden …' })).toBeDisabled();
    fireEvent.click(screen.getByRole('button', { name: 'Laptop aktualisieren' }));
    await act(async () => flush());
    expect(sent(f, 'update_partner')).toHaveLength(1);
  });

  it('refuses an installer whose name has no version and sends nothing', async () => {
    const { f, store } = await loadedPage(<SettingsPage />);
    vi.spyOn(hostInterface(), 'pickInstaller').mockResolvedValue('C:\\Downloads\\setup.exe');
    fireEvent.click(screen.getByRole('button', { name: 'Installer an Partnergerät senden …' }));
    await act(async () => flush());
    expect(store.getState().toasts.map((t) => t.text)).toEqual(['Die Version konnte nicht aus dem Dateinamen gelesen werden (erwartet: Corvane-Setup-x.y.z.exe).']);
    expect(sent(f, 'offer_partner_update')).toHaveLength(0);
  });

  it('renames and unpairs a peer; pause sends the opposite of the state', async () => {
    const { f } = await loadedPage(<SettingsPage />, {
      state: { peers: [{ id: 'p1', name: 'Laptop', online: true, fingerprint_short: 'AB:CD', last_ip: '10.0.0.5' }], paused: true },
      answer: (r) => (['rename_peer', 'unpair', 'set_paused'].includes(r.type) ? { ok: true } : undefined),
    });
    expect(screen.getByText('Fingerabdruck AB:CD · 10.0.0.5')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Umbenennen' }));
    fireEvent.change(screen.getByRole('textbox', { name: 'Gerät umbenennen' }), { target: { value: '  Notebook ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Speichern' }));
    fireEvent.click(screen.getByRole('button', { name: 'Entkoppeln' }));
    expect(screen.getByText('„Laptop“ entkoppeln?')).toBeInTheDocument();
    fireEvent.click(screen.getAllByRole('button', { name: 'Entkoppeln' }).at(-1)!);
    fireEvent.click(screen.getByRole('button', { name: 'Fortsetzen' }));
    await act(async () => flush());
    expect(sent(f).filter((r) => ['rename_peer', 'unpair', 'set_paused'].includes(r.type))).toEqual([
      { type: 'rename_peer', device_id: 'p1', name: 'Notebook' },
      { type: 'unpair', device_id: 'p1' },
      { type: 'set_paused', paused: false },
    ]);
  });

  it('the pairing modal shows the success and closes 1.6 s later', async () => {
    vi.useFakeTimers();
    try {
      const { store } = await loadedPage(<SettingsPage />, { answer: (r) => (r.type.endsWith('_pairing') ? { ok: true } : undefined) });
      fireEvent.click(screen.getByRole('button', { name: 'Neues Gerät koppeln' }));
      expect(screen.getByRole('tab', { name: 'Code hier anzeigen' })).toHaveAttribute('aria-selected', 'true');
      act(() => store.setState({ pairingResult: { ok: true, message: '', peerName: 'Laptop', at: Date.now() + 1 } }));
      expect(screen.getByText('Gekoppelt mit Laptop')).toBeInTheDocument();
      await act(async () => vi.advanceTimersByTime(1500));
      expect(screen.getByRole('dialog')).toBeInTheDocument();
      await act(async () => vi.advanceTimersByTime(200));
      expect(screen.queryByRole('dialog')).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it('shows missing metrics as dashes and a latency test result', async () => {
    await loadedPage(<SettingsPage />, { state: { metrics: { input_latency_p50_us: 1500, input_latency_p95_us: null, agent_cpu_pct: 2.345 } }, answer: (r) => (r.type === 'ping' ? { ok: true } : undefined) });
    expect(screen.getByText('Median 1,5 · p95 – · max – ms')).toBeInTheDocument();
    expect(screen.getByText('CPU 2,3 % · RAM – MB')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Verbindung testen' }));
    await act(async () => flush());
    expect(screen.getByText(/^Antwortzeit: \d+,\d ms$/)).toBeInTheDocument();
  });
});
