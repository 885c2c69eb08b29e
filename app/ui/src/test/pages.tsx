import { act, fireEvent, screen } from '@testing-library/react';
import type { ReactNode } from 'react';
import { defaultConfig } from '../store/defaults';
import { flush } from './fakeHost';
import { sampleState, setup } from './harness';

export type Tree = Record<string, any>;

/** The agent's configuration as a page sees it: German, with `patch` laid over its sections. */
export function agentConfig(patch: Tree = {}): Tree {
  const c = defaultConfig() as Tree;
  c.device.name = 'PC';
  c.general.language = 'de';
  for (const [k, v] of Object.entries(patch)) c[k] = v !== null && typeof v === 'object' && !Array.isArray(v) ? { ...c[k], ...v } : v;
  return c;
}

/**
 * A store loaded from a fake agent, with `page` rendered. The agent answers state and
 * configuration reads, echoes configuration writes, and leaves every other request waiting
 * unless `answer` takes it.
 */
export async function loadedPage(page: ReactNode, opts: { config?: Tree; state?: Tree; answer?: (req: Tree) => unknown } = {}) {
  const config = opts.config ?? agentConfig();
  const state = sampleState(opts.state ?? {});
  const s = setup((cmd, args) => {
    if (cmd === 'app_info') return { version: '0.2.1', mica: false, start_hidden: false };
    if (cmd !== 'agent_request') return undefined;
    const req = args.req as Tree;
    const own = opts.answer?.(req);
    if (own !== undefined) return own;
    if (req.type === 'get_state') return structuredClone(state);
    if (req.type === 'get_config') return structuredClone(config);
    if (req.type === 'set_config') return structuredClone(req.config);
    return undefined;
  });
  s.store.getState().init();
  await act(async () => flush());
  const view = s.ui(page);
  return { ...s, view };
}

/** The agent requests sent so far (answered or not), optionally of one type. */
export function sent(f: { log: { cmd: string; args: Record<string, unknown> }[] }, type?: string): Tree[] {
  return f.log
    .filter((c) => c.cmd === 'agent_request')
    .map((c) => c.args.req as Tree)
    .filter((r) => type === undefined || r.type === type);
}

/** The option texts of the select named `name`, opened and closed again by keyboard. */
export async function selectOptions(name: string): Promise<string[]> {
  const trigger = screen.getByRole('combobox', { name });
  await act(async () => {
    fireEvent.keyDown(trigger, { key: 'Enter' });
  });
  const texts = screen.getAllByRole('option').map((o) => o.textContent ?? '');
  await act(async () => {
    fireEvent.keyDown(screen.getByRole('listbox'), { key: 'Escape' });
  });
  return texts;
}

/** Chooses the option with the text `option` in the select named `name`. */
export async function choose(name: string, option: string): Promise<void> {
  const trigger = screen.getByRole('combobox', { name });
  await act(async () => {
    fireEvent.keyDown(trigger, { key: 'Enter' });
  });
  const item = screen.getByRole('option', { name: option });
  await act(async () => {
    fireEvent.keyDown(item, { key: 'Enter' });
  });
}
