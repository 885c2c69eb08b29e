import { act, fireEvent, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { flush } from '../test/fakeHost';
import { loadedPage, sent } from '../test/pages';
import { PairingPanel, ringOffset, setCodeChar } from './PairingPanel';

const box = (n: number) => screen.getByRole('textbox', { name: `Ziffer ${n}` }) as HTMLInputElement;
const boxes = () => [1, 2, 3, 4, 5, 6].map((n) => box(n).value).join('|');
const discovered = [
  { id: 'd1', name: 'Arbeits-Laptop', address: '192.168.1.20:47820', version: '0.2.1', paired: false },
  { id: 'd2', name: 'Büro-PC', address: '192.168.1.30:47820', version: '0.2.0', paired: true },
];

async function enterPanel(onPaired = vi.fn()) {
  const s = await loadedPage(<PairingPanel initialMode="enter" onPaired={onPaired} />, {
    state: { discovered, device: { id: 'me', name: 'PC', addresses: ['10.0.0.2:47820'] }, pairing: null },
    answer: (r) => (r.type === 'pair_with' ? { ok: true } : undefined),
  });
  return { ...s, onPaired };
}

describe('code helpers', () => {
  it.each([
    ['', 0, '1', '1'],
    ['12', 4, '5', '12  5'],
    ['12345', 4, ' ', '1234'],
    ['123456', 2, ' ', '12 456'],
  ])('%j with %i set to %j is %j', (v, i, ch, out) => {
    expect(setCodeChar(v, i, ch)).toBe(out);
  });

  it.each([
    [60, 0.5],
    [120, 0],
    [200, 0],
    [0, 1],
    [-5, 1],
  ])('%i s left leaves %f of the ring empty', (s, empty) => {
    expect(ringOffset(s)).toBeCloseTo(2 * Math.PI * 20 * empty);
  });
});

describe('PairingPanel, entering a code', () => {
  it('pastes a code with blanks and dashes to a hand-typed address and submits at once', async () => {
    const { f } = await enterPanel();
    fireEvent.click(screen.getByRole('button', { name: 'Adresse von Hand eingeben' }));
    fireEvent.change(screen.getByRole('textbox', { name: 'Adresse von Hand eingeben' }), { target: { value: '  192.168.1.50 ' } });
    expect(screen.getByText('Sechsstelliger Code')).toBeInTheDocument();
    fireEvent.paste(box(1), { clipboardData: { getData: () => ' 12-3 4x56 7' } });
    expect(boxes()).toBe('1|2|3|4|5|6');
    await act(async () => flush());
    expect(sent(f, 'pair_with')).toEqual([{ type: 'pair_with', device_id: null, address: '192.168.1.50', code: '123456' }]);
    expect(screen.getByRole('button', { name: 'Wird gekoppelt …' })).toBeDisabled();
  });

  it('types digits, drops letters, submits on the sixth and edits with Backspace and arrows', async () => {
    const { f } = await enterPanel();
    fireEvent.click(screen.getByRole('button', { name: /Arbeits-Laptop/ }));
    expect(screen.getByText('Code von Arbeits-Laptop')).toBeInTheDocument();
    fireEvent.change(box(1), { target: { value: 'a' } });
    expect(boxes()).toBe('|||||');
    for (const [i, d] of ['1', '2', '3'].entries()) fireEvent.change(box(i + 1), { target: { value: d } });
    expect(document.activeElement).toBe(box(4));
    fireEvent.keyDown(box(4), { key: 'Backspace' });
    expect(boxes()).toBe('1|2||||');
    expect(document.activeElement).toBe(box(3));
    fireEvent.keyDown(box(3), { key: 'ArrowLeft' });
    expect(document.activeElement).toBe(box(2));
    fireEvent.change(box(2), { target: { value: '29' } });
    expect(boxes()).toBe('1|9||||');
    expect(screen.getByRole('button', { name: 'Koppeln' })).toBeDisabled();
    for (const [i, d] of ['3', '4', '5'].entries()) fireEvent.change(box(i + 3), { target: { value: d } });
    expect(sent(f, 'pair_with')).toHaveLength(0);
    fireEvent.change(box(6), { target: { value: '6' } });
    await act(async () => flush());
    expect(sent(f, 'pair_with')).toEqual([{ type: 'pair_with', device_id: 'd1', address: null, code: '193456' }]);
  });

  it('a chosen device wins over the typed address, and typing again deselects it', async () => {
    const { f } = await enterPanel();
    fireEvent.click(screen.getByRole('button', { name: 'Adresse von Hand eingeben' }));
    const field = screen.getByRole('textbox', { name: 'Adresse von Hand eingeben' });
    fireEvent.change(field, { target: { value: 'pc.local' } });
    fireEvent.click(screen.getByRole('button', { name: /Büro-PC/ }));
    expect(screen.getByRole('button', { name: /Büro-PC/ })).toHaveAttribute('aria-pressed', 'true');
    expect(field).toHaveValue('pc.local');
    fireEvent.paste(box(1), { clipboardData: { getData: () => '111111' } });
    await act(async () => flush());
    fireEvent.change(field, { target: { value: 'pc.local2' } });
    expect(screen.getByRole('button', { name: /Büro-PC/ })).toHaveAttribute('aria-pressed', 'false');
    expect(sent(f, 'pair_with')).toEqual([{ type: 'pair_with', device_id: 'd2', address: null, code: '111111' }]);
  });

  it('ignores a result older than the panel, shows a failure and clears the code, reports success once', async () => {
    const { store, onPaired } = await enterPanel();
    fireEvent.click(screen.getByRole('button', { name: /Arbeits-Laptop/ }));
    fireEvent.paste(box(1), { clipboardData: { getData: () => '12345' } });
    act(() => store.setState({ pairingResult: { ok: false, message: 'alt', peerName: '', at: Date.now() - 60_000 } }));
    expect(screen.queryByRole('alert')).toBeNull();
    act(() => store.setState({ pairingResult: { ok: false, message: 'Der Code stimmt nicht.', peerName: '', at: Date.now() + 1 } }));
    expect(screen.getByRole('alert')).toHaveTextContent('Der Code stimmt nicht.');
    expect(boxes()).toBe('|||||');
    act(() => store.setState({ pairingResult: { ok: false, message: '', peerName: '', at: Date.now() + 2 } }));
    expect(screen.getByRole('alert')).toHaveTextContent('Das Koppeln hat nicht geklappt.');
    act(() => store.setState({ pairingResult: { ok: true, message: '', peerName: 'Laptop', at: Date.now() + 3 } }));
    act(() => store.setState({ pairingResult: { ok: true, message: '', peerName: 'Laptop', at: Date.now() + 4 } }));
    expect(onPaired.mock.calls).toEqual([['Laptop']]);
  });
});

describe('PairingPanel, showing a code', () => {
  it('shows the code, its time and this device addresses', async () => {
    await loadedPage(<PairingPanel suggestShow />, {
      state: { device: { id: 'me', addresses: ['10.0.0.2:47820', '[fe80::1]:47820'] }, pairing: { code: '482913', seconds_left: 60 } },
    });
    expect(screen.getByRole('img', { name: '4 8 2 9 1 3' })).toBeInTheDocument();
    expect(screen.getByText('Gültig für noch 1:00')).toBeInTheDocument();
    expect(document.querySelector('strong')!.textContent).toBe('10.0.0.2:47820  ·  [fe80::1]:47820');
  });

  it('sends each start only after the cancel before it was answered', async () => {
    const { f, view } = await loadedPage(<PairingPanel initialMode="show" />);
    const types = () => sent(f).map((r) => r.type).filter((t) => t.endsWith('_pairing'));
    expect(types()).toEqual(['start_pairing']);
    f.take('start_pairing').resolve({ code: '111111', seconds_left: 120 });
    fireEvent.click(screen.getByRole('tab', { name: 'Code hier eingeben' }));
    fireEvent.click(screen.getByRole('tab', { name: 'Code hier anzeigen' }));
    await act(async () => flush());
    expect(types()).toEqual(['start_pairing', 'cancel_pairing']);
    f.take('cancel_pairing').resolve({ ok: true });
    await act(async () => flush());
    expect(types()).toEqual(['start_pairing', 'cancel_pairing', 'start_pairing']);
    f.take('start_pairing').resolve({ ok: true });

    fireEvent.click(screen.getByRole('button', { name: 'Neuen Code erzeugen' }));
    await act(async () => flush());
    expect(types().slice(3)).toEqual(['cancel_pairing']);
    f.take('cancel_pairing').reject(new Error('kein Fenster offen'));
    await act(async () => flush());
    expect(types().slice(3)).toEqual(['cancel_pairing', 'start_pairing']);
    f.take('start_pairing').resolve({ ok: true });

    view.unmount();
    await act(async () => flush());
    expect(types().slice(5)).toEqual(['cancel_pairing']);
  });
});
