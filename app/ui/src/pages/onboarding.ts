import { obj, str } from '../lib/safe';
import type { AppState, Config } from '../store/store';

export const ONBOARDING_STEPS = ['welcome', 'name', 'role', 'pair', 'layout', 'audio', 'finish'] as const;
export type OnboardingStep = (typeof ONBOARDING_STEPS)[number];

export const IDX_KEY = 'cv.onb.idx';
export const NAME_KEY = 'cv.onb.name';

function read(key: string): string | null {
  try {
    return sessionStorage.getItem(key);
  } catch {
    return null;
  }
}
export function store(key: string, value: string): void {
  try {
    sessionStorage.setItem(key, value);
  } catch {
    // Without storage the wizard only forgets where it was on a reload.
  }
}

/** The stored step when it is one past the welcome; else the step the address names; else the first. */
export function initialStep(search: string): number {
  const stored = read(IDX_KEY);
  if (stored !== null && /^\d+$/.test(stored)) {
    const n = Number(stored);
    if (n >= 1 && n <= 6) return n;
  }
  const named = new URLSearchParams(search).get('step');
  const i = (ONBOARDING_STEPS as readonly string[]).indexOf(named ?? '');
  return i >= 0 ? i : 0;
}

export function initialName(state: AppState | null): string {
  return read(NAME_KEY) ?? str(obj(obj(state).device).name);
}

/** The roles follow from the one answer: the PC has mouse, keyboard and headset; the laptop is shown. */
export function applyRole(config: Config, name: string, stateName: string, isPc: boolean): void {
  const device = obj(config.device);
  config.device = {
    ...device,
    name: name.trim() || stateName || str(device.name),
    input_source: isPc,
    headset_sink: isPc,
    stream_source: !isPc,
  };
}
