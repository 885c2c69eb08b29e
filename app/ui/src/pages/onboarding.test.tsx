import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { flush } from '../test/fakeHost';
import { agentConfig, loadedPage, sent } from '../test/pages';
import { OnboardingWizard } from './OnboardingWizard';
import { IDX_KEY, NAME_KEY, initialStep } from './onboarding';

afterEach(() => {
  sessionStorage.clear();
  history.replaceState(null, '', '/');
});

describe('initialStep', () => {
  it.each([
    ['3', '', 3],
    ['6', '', 6],
    ['0', '', 0],
    ['7', '', 0],
    ['2.5', '', 0],
    ['x', '?step=layout', 4],
    [null, '?step=bogus', 0],
    ['0', '?step=pair', 3],
  ])('stored %j with %j starts at %i', (stored, search, idx) => {
    if (stored !== null) sessionStorage.setItem(IDX_KEY, stored);
    expect(initialStep(search)).toBe(idx);
  });

  it('ignores storage that cannot be used', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(initialStep('?step=audio')).toBe(5);
  });
});

const fresh = { device: { id: 'me', name: 'DESKTOP-1', onboarding_done: false, input_source: true, headset_sink: true }, connection: { state: 'idle', peer: null }, peers: [] };
const next = () => fireEvent.click(screen.getByRole('button', { name: 'Weiter' }));
const answer = (r: Record<string, any>) => (['complete_onboarding', 'start_pairing', 'cancel_pairing', 'list_audio_devices'].includes(r.type) ? { ok: true } : undefined);

describe('OnboardingWizard', () => {
  it('choosing the laptop, skipping the pair step and finishing writes the roles and completes', async () => {
    const { f } = await loadedPage(<OnboardingWizard />, { state: fresh, config: agentConfig({ device: { name: '', onboarding_done: false } }), answer });
    fireEvent.click(screen.getByRole('button', { name: 'Los geht’s' }));
    const field = await screen.findByRole('textbox', { name: 'Gerätename' });
    expect(field).toHaveValue('DESKTOP-1');
    fireEvent.change(field, { target: { value: '   ' } });
    expect(screen.getByRole('button', { name: 'Weiter' })).toBeDisabled();
    fireEvent.change(field, { target: { value: ' Notebook ' } });
    expect(sessionStorage.getItem(NAME_KEY)).toBe(' Notebook ');
    next();
    fireEvent.click(await screen.findByRole('radio', { name: /Nein, das ist mein Laptop/ }));
    next();
    // The laptop enters the code.
    expect(await screen.findByRole('tab', { name: 'Code hier eingeben' })).toHaveAttribute('aria-selected', 'true');
    expect(screen.getByText('Schritt 3 von 5')).toBeInTheDocument();
    expect(sessionStorage.getItem(IDX_KEY)).toBe('3');
    expect(screen.getByRole('button', { name: 'Weiter' })).toBeDisabled();
    await waitFor(() => expect(sent(f, 'set_config')).toHaveLength(1));
    fireEvent.click(screen.getByRole('button', { name: 'Zurück' }));
    await screen.findByRole('radiogroup');
    next();
    fireEvent.click(await screen.findByRole('button', { name: 'Später' }));
    await screen.findByText(/Sobald die Geräte gekoppelt sind/);
    next();
    await screen.findByRole('heading', { name: 'Ton einrichten' });
    next();
    expect(await screen.findByRole('heading', { name: 'Fast fertig' })).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Corvane öffnen' }));
    await waitFor(() => expect(sent(f, 'complete_onboarding')).toEqual([{ type: 'complete_onboarding', name: 'Notebook', is_pc: false }]));
    // Going back wrote nothing; leaving the role step forward again wrote once more.
    const writes = sent(f, 'set_config');
    expect(writes).toHaveLength(2);
    expect(writes.at(-1)!.config.device).toMatchObject({ name: 'Notebook', input_source: false, headset_sink: false, stream_source: true });
  });

  it('a pairing success enables Weiter before the link is up; a reload resumes at the stored step', async () => {
    sessionStorage.setItem(IDX_KEY, '3');
    const { store, view } = await loadedPage(<OnboardingWizard />, { state: fresh, answer });
    expect(screen.getByRole('tab', { name: 'Code hier anzeigen' })).toHaveAttribute('aria-selected', 'true');
    act(() => store.setState({ pairingResult: { ok: true, message: '', peerName: 'Laptop', at: Date.now() + 1 } }));
    expect(screen.getByText('Gekoppelt mit Laptop')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Weiter' })).toBeEnabled();
    view.unmount();
  });

  it('the PC finishes as PC with the device name; a failed finish stays', async () => {
    sessionStorage.setItem(IDX_KEY, '6');
    const { f, store } = await loadedPage(<OnboardingWizard />, {
      state: { ...fresh, connection: { state: 'connected', peer: { name: 'Laptop' } } },
      answer: (r) => (r.type === 'complete_onboarding' ? new Error('Speichern fehlgeschlagen') : undefined),
    });
    expect(screen.getByRole('heading', { name: 'Verbunden ✓' })).toBeInTheDocument();
    expect(screen.getByText('Verbunden mit Laptop')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Corvane öffnen' }));
    await act(async () => flush());
    expect(sent(f, 'complete_onboarding')).toEqual([{ type: 'complete_onboarding', name: 'DESKTOP-1', is_pc: true }]);
    expect(screen.getByRole('heading', { name: 'Verbunden ✓' })).toBeInTheDocument();
    expect(store.getState().toasts.map((t) => t.text)).toEqual(['Das hat nicht geklappt: Speichern fehlgeschlagen']);
  });
});
