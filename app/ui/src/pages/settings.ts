import { arr, obj } from '../lib/safe';
import type { Config } from '../store/store';

export const DEFAULT_PORT = 47820;

/** A port the agent may listen on: a whole number from 1024 to 65535, written as digits only. */
export function portFromText(text: string): number | null {
  if (!/^\d{1,5}$/.test(text)) return null;
  const n = Number(text);
  return n >= 1024 && n <= 65535 ? n : null;
}

/** Typing keeps digits only, at most five. */
export function portTyped(text: string): string {
  return text.replace(/\D/g, '').slice(0, 5);
}

/** Announced addresses as the user writes them: separated by blanks, commas or semicolons. */
export function splitAddresses(text: string): string[] {
  return text
    .split(/[\s,;]+/)
    .map((s) => s.trim())
    .filter((s) => s.length > 0);
}

export function manualHosts(config: Config | null): string[] {
  return arr(obj(config?.network).manual_hosts).filter((h): h is string => typeof h === 'string');
}

export function setNetwork(config: Config, key: string, value: unknown): void {
  config.network = { ...obj(config.network), [key]: value };
}

/**
 * Tells the agent about a new host, then keeps it in the configured list whether or not the
 * request worked, so the next write carries it too. Gives false when there was nothing to add.
 */
export async function addManualHost(
  text: string,
  store: { config: Config | null; send(req: unknown): Promise<unknown>; updateConfig(m: (c: Config) => void): void },
): Promise<boolean> {
  const host = text.trim();
  if (!host || manualHosts(store.config).includes(host)) return false;
  await store.send({ type: 'add_manual_host', host });
  store.updateConfig((c) => {
    const list = manualHosts(c);
    if (!list.includes(host)) setNetwork(c, 'manual_hosts', [...list, host]);
  });
  return true;
}
