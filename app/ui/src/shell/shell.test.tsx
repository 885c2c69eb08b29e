import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { sampleState, setup } from '../test/harness';
import { flush } from '../test/fakeHost';
import { Banners } from './Banners';
import { routeFromHash } from './MainApp';
import { OfflineScreen } from './OfflineScreen';
import { PartnerUpdatePrompts } from './PartnerUpdatePrompts';
import { partnerUpdateModel, runPartnerUpdate } from './partnerUpdate';
import { applyTheme, resolveTheme, surfaceFromLocation } from './theme';

function banners() {
  return screen.queryAllByRole('status').map((b) => ({
    title: b.querySelector('.banner__title')?.textContent ?? '',
    body: b.querySelector('.banner__text')?.textContent ?? null,
  }));
}

describe('Banners', () => {
  it.each([
    [
      'a mixed version hides the second banner of the agent',
      { connection: { state: 'connected', peer: { name: 'Laptop' }, peer_version: '0.2.0' }, warnings: [{ code: 'version_mismatch', message: '' }] },
      [{ title: 'Beide Geräte aktualisieren', body: 'Dieses Gerät hat Version 0.2.1, das Partnergerät 0.2.0. Bei gemischten Versionen können Funktionen fehlen.' }],
    ],
    [
      'a known code takes the UI title and the agent message as body',
      { warnings: [{ code: 'vpn_route', message: 'WireGuard leitet 192.168.178.0/24 um' }] },
      [{ title: 'Ein VPN leitet die Verbindung zum anderen Gerät um', body: 'WireGuard leitet 192.168.178.0/24 um' }],
    ],
    ['an unknown code without message shows the code', { warnings: [{ code: 'strange_thing', message: '' }] }, [{ title: 'strange_thing', body: null }]],
    ['an unknown code with a message shows the message', { warnings: [{ code: 'strange_thing', message: 'Etwas Seltsames' }] }, [{ title: 'Etwas Seltsames', body: null }]],
    [
      'a public network always has the UI body',
      { warnings: [{ code: 'network_public', message: 'egal' }] },
      [{ title: 'Dein Netzwerk ist als „Öffentlich“ eingestuft', body: 'Windows blockiert in öffentlichen Netzwerken die Verbindung zwischen deinen Geräten. Mit einem Klick stellst du es auf „Privat“ – das ändert eine Windows-Einstellung.' }],
    ],
    ['a code with a body text of its own', { warnings: [{ code: 'firewall' }] }, [{ title: 'Die Firewall blockiert Corvane', body: 'Die Windows-Firewall lässt die Verbindung zwischen den Geräten nicht durch. Installiere Corvane neu, damit die Regel angelegt wird.' }]],
    ['a code without a body text', { warnings: [{ code: 'peer_vpn_route', message: '' }] }, [{ title: 'Auf dem anderen Gerät leitet ein VPN das lokale Netz um', body: null }]],
    ['records of the wrong shape', { warnings: [null, 7, { code: 3 }] }, [{ title: '', body: null }, { title: '', body: null }, { title: '', body: null }]],
    ['a partner at the sign-in screen', { connection: { state: 'connected', peer: { name: 'Laptop' }, peer_version: '0.2.1', peer_logon_screen: true } }, [{ title: 'Laptop ist am Anmeldebildschirm', body: 'Maus und Tastatur funktionieren schon, zum Beispiel für das Kennwort. Zwischenablage, Ton, Dateien und Fokusmodus starten nach der Anmeldung.' }]],
  ])('%s', (_name, over, expected) => {
    const { ui } = setup(undefined, { lang: 'de', state: sampleState(over), conn: { connected: true } });
    ui(<Banners />);
    expect(banners()).toEqual(expected);
  });

  it('shows the lost agent while a state is held, and a dismissed code stays hidden', () => {
    const { store, ui } = setup(undefined, { lang: 'de', state: sampleState({ warnings: [{ code: 'firewall' }] }), conn: { connected: false } });
    ui(<Banners />);
    expect(screen.getByText('Verbindung zum Agent verloren – neuer Versuch läuft …')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Hinweis ausblenden' }));
    expect(store.getState().dismissedWarnings).toEqual(['firewall']);
    act(() => store.setState({ state: sampleState({ warnings: [{ code: 'firewall', message: 'wieder' }] }) }));
    expect(screen.queryByText('Die Firewall blockiert Corvane')).toBeNull();
  });

  it('restarts the agent elevated and says so when it worked', async () => {
    const { f, store, ui } = setup((cmd) => (cmd === 'agent_request' ? { ok: true } : undefined), { lang: 'de', state: sampleState({ warnings: [{ code: 'elevation', message: '' }] }), conn: { connected: true } });
    ui(<Banners />);
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Als Administrator neu starten' }));
      await flush();
    });
    expect(f.log.map((c) => c.args.req)).toEqual([{ type: 'restart_agent', elevated: true }]);
    expect(store.getState().toasts.at(-1)?.text).toBe('Der Agent startet neu – bitte die Windows-Abfrage bestätigen.');
  });
});

describe('PartnerUpdatePrompts', () => {
  it('Escape on the offer declines it', async () => {
    const { f, store, ui } = setup(() => ({ ok: true }), { lang: 'de', partnerOffer: { version: '0.3.0', size: 2400000, from: 'Laptop' } });
    ui(<PartnerUpdatePrompts />);
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByText('Das Gerät Laptop bietet Version 0.3.0 an (2,4 MB). Installieren?')).toBeInTheDocument();
    fireEvent.keyDown(dialog, { key: 'Escape' });
    expect(f.log.map((c) => c.args.req)).toEqual([{ type: 'answer_partner_update', accept: false }]);
    expect(store.getState().partnerOffer).toBeNull();
  });

  it('keeps the ready dialog open when the installer cannot start', async () => {
    const { store, ui } = setup((cmd) => (cmd === 'launch_installer' ? new Error('not a Corvane installer') : undefined), { lang: 'en', partnerReady: { path: '/x/setup.exe', version: '0.3.0' } });
    ui(<PartnerUpdatePrompts />);
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Start installer' }));
      await flush();
    });
    expect(store.getState().partnerReady).not.toBeNull();
    expect(store.getState().toasts.at(-1)?.text).toBe('The installer could not be started: not a Corvane installer');
  });
});

describe('partnerUpdateModel', () => {
  const state = (own: string, peer: string | null, remote = false, cstate = 'connected') =>
    sampleState({ device: { version: own }, connection: { state: cstate, peer: { name: 'Laptop' }, peer_version: peer }, update: { partner_remote: remote, partner_updating: null, updating_from_partner: false } });
  it.each([
    ['0.2.1', '0.2.0', false, 'connected', 'push', false],
    ['0.2.1', '0.2.1-4450c34', false, 'degraded', 'push', true],
    ['0.2.0', '0.2.1', true, 'connected', 'pull', false],
    ['0.2.0', '0.2.1', false, 'connected', null, false],
    ['0.2.1', '0.2.1', false, 'connected', null, false],
    ['0.2.1', '0.2.0', false, 'reconnecting', null, false],
    ['0.2.1', null, false, 'connected', null, false],
    ['0.2.1', 'garbage', false, 'connected', null, false],
  ])('own %s, partner %s, remote %s, %s: %s', (own, peer, remote, cstate, direction, otherBuild) => {
    const m = partnerUpdateModel(state(own, peer, remote, cstate));
    expect(m.direction).toBe(direction);
    expect(m.otherBuild).toBe(otherBuild);
  });

  it('refuses an installer whose name holds no version and sends nothing', async () => {
    const send = vi.fn();
    const pushToast = vi.fn();
    const model = partnerUpdateModel(state('0.2.1', '0.2.0'));
    await runPartnerUpdate(model, { send, pushToast, t: (k) => k }, { pickInstaller: async () => 'C:\\setup.exe' });
    expect(send).not.toHaveBeenCalled();
    expect(pushToast).toHaveBeenCalledWith({ level: 'error', text: 'settings.sendInstallerBadName' });
    await runPartnerUpdate(model, { send, pushToast, t: (k) => k }, { pickInstaller: async () => null });
    expect(send).not.toHaveBeenCalled();
    send.mockResolvedValue({ confirm_on_partner: true });
    await runPartnerUpdate(model, { send, pushToast, t: (k) => k }, { pickInstaller: async () => 'C:\\Corvane-Setup-0.2.1.exe' });
    expect(send).toHaveBeenCalledWith({ type: 'offer_partner_update', path: 'C:\\Corvane-Setup-0.2.1.exe', version: '0.2.1', install: true });
    expect(pushToast).toHaveBeenLastCalledWith({ level: 'info', text: 'pu.confirmOnPartner' });
  });
});

describe('OfflineScreen', () => {
  it.each([
    [{ connected: false, starting: true }, ['Der Agent wird gestartet …', 'Der Agent läuft im Hintergrund und kümmert sich um Maus, Ton und Zwischenablage. Die Verbindung wird automatisch erneut versucht.']],
    [{ connected: false, starting: true, start_failed: true }, ['Der Agent konnte nicht gestartet werden. Installiere Corvane neu oder starte „corvane-agent.exe“ im Programmordner von Hand.']],
    [{ connected: false, start_failed: true }, ['Der Agent konnte nicht gestartet werden. Installiere Corvane neu oder starte „corvane-agent.exe“ im Programmordner von Hand.']],
    [{ connected: false }, ['Der Agent läuft im Hintergrund und kümmert sich um Maus, Ton und Zwischenablage. Die Verbindung wird automatisch erneut versucht.']],
  ])('%o', (conn, lines) => {
    const { ui } = setup(undefined, { lang: 'de', conn });
    const { container } = ui(<OfflineScreen />);
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('Der Corvane-Agent ist nicht erreichbar');
    expect([...container.querySelectorAll('p')].map((p) => p.textContent)).toEqual(lines);
  });
});

describe('routes, surfaces and theme', () => {
  afterEach(() => {
    history.replaceState(null, '', '/');
    vi.unstubAllGlobals();
  });

  it.each([
    ['#/settings?x=1', 'settings'],
    ['#about', 'about'],
    ['#/unknown', null],
    ['', null],
    ['#/osd?demo', null],
  ])('routeFromHash(%s) = %s', (hash, route) => {
    expect(routeFromHash(hash)).toBe(route);
  });

  it.each([
    ['#/osd?demo', 'osd'],
    ['#/flyout', 'flyout'],
    ['#/settings', 'main'],
  ])('the fragment %s selects %s', (hash, surface) => {
    setup();
    history.replaceState(null, '', `/${hash}`);
    expect(surfaceFromLocation()).toBe(surface);
  });

  it('applies the theme without storage and tells the host', () => {
    const { f } = setup(() => null);
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('no storage');
    });
    applyTheme('dark');
    expect(document.documentElement.dataset.theme).toBe('dark');
    expect(document.documentElement.style.colorScheme).toBe('dark');
    expect(f.log).toEqual([{ cmd: 'set_window_theme', args: { theme: 'dark' } }]);
    applyTheme('light', false);
    expect(document.documentElement.dataset.theme).toBe('light');
    expect(f.log).toHaveLength(1);
  });

  it('resolves "system" through the dark-mode query', () => {
    vi.spyOn(window, 'matchMedia').mockImplementation((q) => ({ matches: q === '(prefers-color-scheme: dark)' }) as MediaQueryList);
    expect(resolveTheme('system')).toBe('dark');
    expect(resolveTheme('light')).toBe('light');
    expect(resolveTheme('bogus')).toBe('light');
  });
});
