import { act, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { defaultConfig } from '../store/defaults';
import { sampleState, setup } from '../test/harness';
import { flush } from '../test/fakeHost';
import { Root } from './Root';

function answers(cmd: string, args: Record<string, unknown>) {
  if (cmd === 'app_info') return { version: '0.2.1', mica: true, start_hidden: false };
  if (cmd === 'window_is_maximized') return false;
  if (cmd === 'agent_request') {
    const type = (args.req as { type: string }).type;
    if (type === 'get_state') return sampleState();
    if (type === 'get_config') {
      const c = defaultConfig() as any;
      c.general.language = 'en';
      return c;
    }
  }
  return null;
}

afterEach(() => {
  history.replaceState(null, '', '/');
  vi.restoreAllMocks();
});

describe('the main window', () => {
  it('reports ready once, a few frames after loading, and moves the focus to the new page title', async () => {
    const { f } = setup(answers);
    history.replaceState(null, '', '/#/about');
    render(<Root />);
    await act(flush);
    await waitFor(() => expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('About Corvane'));
    expect(document.documentElement.dataset.mica).toBe('1');
    expect(document.documentElement.lang).toBe('en');
    const ready = () => f.log.filter((c) => c.cmd === 'frontend_ready').length;
    await waitFor(() => expect(ready()).toBe(1));

    act(() => {
      history.replaceState(null, '', '/#/settings?x=1');
      window.dispatchEvent(new HashChangeEvent('hashchange'));
    });
    await waitFor(() => expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('Settings'), { timeout: 10000 });
    await waitFor(() => expect(document.activeElement?.id).toBe('page-title'));
    act(() => {
      history.replaceState(null, '', '/#/unknown');
      window.dispatchEvent(new HashChangeEvent('hashchange'));
    });
    await act(flush);
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('Settings');
    expect(screen.getByRole('button', { name: 'Settings' })).toHaveAttribute('aria-current', 'page');
    expect(ready()).toBe(1);
  });

  it('follows the system theme under "system" without telling the host again', async () => {
    let dark = false;
    const listeners = new Set<() => void>();
    vi.spyOn(window, 'matchMedia').mockImplementation(
      (q: string) =>
        ({
          get matches() {
            return q.includes('dark') && dark;
          },
          addEventListener: (_: string, fn: () => void) => listeners.add(fn),
          removeEventListener: (_: string, fn: () => void) => listeners.delete(fn),
        }) as unknown as MediaQueryList,
    );
    const { f } = setup(answers);
    render(<Root />);
    await waitFor(() => expect(f.log.filter((c) => c.cmd === 'set_window_theme')).toHaveLength(1));
    expect(document.documentElement.dataset.theme).toBe('light');
    dark = true;
    act(() => listeners.forEach((fn) => fn()));
    expect(document.documentElement.dataset.theme).toBe('dark');
    expect(f.log.filter((c) => c.cmd === 'set_window_theme')).toHaveLength(1);
  });

  it('shows the offline screen when the first load fails', async () => {
    const { f } = setup((cmd, args) => (cmd === 'agent_request' ? new Error('agent_offline') : answers(cmd, args)));
    render(<Root />);
    await waitFor(() => expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent(/nicht erreichbar|not reachable/));
    expect(f.log.some((c) => c.cmd === 'agent_request')).toBe(true);
  });
});
