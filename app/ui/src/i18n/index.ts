import { de } from './de';
import { en } from './en';

export type Lang = 'de' | 'en';
export type Params = Record<string, unknown>;
export type TFunction = (key: string, params?: Params) => string;

export const tables: Record<Lang, Record<string, string>> = { de, en };

const placeholder = /\{([A-Za-z0-9_]+)\}/g;

export function translate(lang: Lang, key: string, params?: Params): string {
  const table = tables[lang] ?? de;
  const text = Object.hasOwn(table, key) ? table[key]! : Object.hasOwn(de, key) ? de[key]! : key;
  if (!params) return text;
  return text.replace(placeholder, (whole, name: string) => {
    const value = params[name];
    return value === null || value === undefined ? whole : String(value);
  });
}

export function hasText(key: string): boolean {
  return Object.hasOwn(de, key);
}

export function resolveLanguage(setting: unknown): Lang {
  if (setting === 'de' || setting === 'en') return setting;
  const nav = typeof navigator !== 'undefined' ? navigator.language : undefined;
  if (!nav) return 'de';
  return nav.toLowerCase().startsWith('de') ? 'de' : 'en';
}
