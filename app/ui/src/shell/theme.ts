import { useEffect, useState } from 'react';
import { hostInterface } from '../host';

export type ThemeSetting = 'system' | 'light' | 'dark';
export type AppliedTheme = 'light' | 'dark';

const DARK_QUERY = '(prefers-color-scheme: dark)';

export function systemIsDark(): boolean {
  try {
    return window.matchMedia(DARK_QUERY).matches;
  } catch {
    return false;
  }
}

export function resolveTheme(setting: unknown): AppliedTheme {
  return setting === 'dark' || (setting === 'system' && systemIsDark()) ? 'dark' : 'light';
}

export function applyTheme(setting: ThemeSetting, notifyHost = true): void {
  const theme = resolveTheme(setting);
  const root = document.documentElement;
  root.dataset.theme = theme;
  root.style.colorScheme = theme;
  try {
    localStorage.setItem('cv.theme', setting);
  } catch {
    // Without storage only the pre-paint script's memory is lost.
  }
  if (notifyHost) void hostInterface().setWindowTheme(setting);
}

/** Follows the system's dark mode while the setting is "system", without telling the host. */
export function watchSystemTheme(): () => void {
  let mq: MediaQueryList;
  try {
    mq = window.matchMedia(DARK_QUERY);
  } catch {
    return () => {};
  }
  const on = () => applyTheme('system', false);
  mq.addEventListener('change', on);
  return () => mq.removeEventListener('change', on);
}

export function useAppliedTheme(): AppliedTheme {
  const read = (): AppliedTheme => (document.documentElement.dataset.theme === 'dark' ? 'dark' : 'light');
  const [theme, setTheme] = useState(read);
  useEffect(() => {
    const obs = new MutationObserver(() => setTheme(read()));
    obs.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
    return () => obs.disconnect();
  }, []);
  return theme;
}

export type Surface = 'main' | 'flyout' | 'osd';

export function surfaceFromLocation(): Surface {
  const hash = location.hash;
  if (hash.startsWith('#/osd')) return 'osd';
  if (hash.startsWith('#/flyout')) return 'flyout';
  try {
    const label = hostInterface().label();
    if (label === 'osd' || label === 'flyout') return label;
  } catch {
    // a host that cannot say leaves the main window
  }
  return 'main';
}
