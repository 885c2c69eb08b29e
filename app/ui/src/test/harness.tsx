import { render } from '@testing-library/react';
import type { ReactNode } from 'react';
import { Tooltip } from 'radix-ui';
import { setHostInterface } from '../host';
import { createAppStore, setAppStore, type StoreState } from '../store/store';
import { fakeHost } from './fakeHost';

/** Puts a fake host and a fresh store in place; `auto` answers host calls. */
export function setup(auto?: Parameters<typeof fakeHost>[0], initial?: Partial<StoreState>) {
  const f = fakeHost(auto);
  setHostInterface(f.host);
  const store = createAppStore(f.host);
  setAppStore(store);
  if (initial) store.setState(initial);
  const ui = (node: ReactNode) => render(<Tooltip.Provider>{node}</Tooltip.Provider>);
  return { f, store, ui };
}

export function sampleState(over: Record<string, any> = {}): Record<string, any> {
  const feature = (state: string, enabled = true, extra: Record<string, unknown> = {}) => ({ enabled, state, detail: null, ...extra });
  return {
    device: { name: 'PC', version: '0.2.1', onboarding_done: true, input_source: true },
    connection: { state: 'connected', peer: { name: 'Laptop' }, rtt_us: 1234, peer_version: '0.2.1', version_mismatch: false, peer_logon_screen: false },
    features: {
      input: feature('live'),
      laptop_audio: feature('ready'),
      mic: feature('unavailable'),
      camera: feature('off', false),
      clipboard: feature('ready'),
      focus: feature('ready', false, { phase: 'off', unavailable_reason: null }),
    },
    warnings: [],
    update: { partner_remote: false, installer_available: false, partner_updating: null, updating_from_partner: false },
    config_revision: 1,
    ...over,
  };
}
