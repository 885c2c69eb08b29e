import type { Lang } from '../i18n';
import { obj } from '../lib/safe';
import type { Config } from '../store/store';

export const HOTKEY_ACTIONS = [
  'focus_cycle',
  'focus_split',
  'lock_cursor',
  'jump_other',
  'mic_mute',
  'laptop_audio_mute',
  'stats_overlay',
  'send_sas',
  'emergency',
] as const;
export type HotkeyAction = (typeof HOTKEY_ACTIONS)[number];

export const DEFAULT_HOTKEYS: Record<HotkeyAction, string> = {
  focus_cycle: 'Ctrl+Alt+Shift+F',
  focus_split: 'Ctrl+Alt+Shift+D',
  lock_cursor: 'ScrollLock',
  jump_other: 'Ctrl+Alt+Shift+Space',
  mic_mute: 'Ctrl+Alt+Shift+M',
  laptop_audio_mute: 'Ctrl+Alt+Shift+S',
  stats_overlay: 'Ctrl+Alt+Shift+I',
  send_sas: 'Ctrl+Alt+End',
  emergency: 'Ctrl+Alt+Shift+Backspace',
};

function configured(map: unknown, action: HotkeyAction): string | null {
  const v = obj(map)[action];
  return typeof v === 'string' && v !== '' ? v : null;
}

export function isCustomised(map: unknown, action: HotkeyAction): boolean {
  return configured(map, action) !== null;
}

export function effectiveHotkeys(map: unknown): Record<HotkeyAction, string> {
  const out = {} as Record<HotkeyAction, string>;
  for (const a of HOTKEY_ACTIONS) out[a] = configured(map, a) ?? DEFAULT_HOTKEYS[a];
  return out;
}

const MODIFIER_CODES = new Set(['ControlLeft', 'ControlRight', 'ShiftLeft', 'ShiftRight', 'AltLeft', 'AltRight', 'MetaLeft', 'MetaRight']);

const NAMED_CODES: Record<string, string> = {
  Enter: 'Enter',
  Escape: 'Esc',
  Backspace: 'Backspace',
  Tab: 'Tab',
  Space: 'Space',
  CapsLock: 'CapsLock',
  PrintScreen: 'PrintScreen',
  ScrollLock: 'ScrollLock',
  Pause: 'Pause',
  Insert: 'Insert',
  Home: 'Home',
  PageUp: 'PageUp',
  Delete: 'Delete',
  End: 'End',
  PageDown: 'PageDown',
  NumLock: 'NumLock',
  ArrowRight: 'Right',
  ArrowLeft: 'Left',
  ArrowDown: 'Down',
  ArrowUp: 'Up',
};

export function hotkeyKeyName(code: string): string | null {
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1]!;
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1]!;
  if (/^F([1-9]|1[0-2])$/.test(code)) return code;
  return Object.hasOwn(NAMED_CODES, code) ? NAMED_CODES[code]! : null;
}

export interface KeyPress {
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

export type CaptureOutcome = 'modifier-only' | 'unsupported' | 'need-modifier';

/** Keys that do not get in the way of typing, so they may stand alone. */
const LONE_KEYS = new Set(['ScrollLock', 'Pause', 'PrintScreen']);

export function captureHotkey(e: KeyPress): string | CaptureOutcome {
  if (MODIFIER_CODES.has(e.code)) return 'modifier-only';
  const key = hotkeyKeyName(e.code);
  if (!key) return 'unsupported';
  const mods: string[] = [];
  if (e.ctrlKey) mods.push('Ctrl');
  if (e.altKey) mods.push('Alt');
  if (e.shiftKey) mods.push('Shift');
  if (e.metaKey) mods.push('Win');
  if (!e.ctrlKey && !e.altKey && !e.metaKey && !LONE_KEYS.has(key)) return 'need-modifier';
  return [...mods, key].join('+');
}

const MOD_WORDS: Record<string, 'ctrl' | 'alt' | 'shift' | 'win'> = {
  ctrl: 'ctrl',
  strg: 'ctrl',
  control: 'ctrl',
  alt: 'alt',
  shift: 'shift',
  win: 'win',
  gui: 'win',
  meta: 'win',
  super: 'win',
};

const KEY_ALIASES: Record<string, string> = {
  rollen: 'scrolllock',
  ende: 'end',
  leertaste: 'space',
  rücktaste: 'backspace',
  entf: 'delete',
  einfg: 'insert',
  pos1: 'home',
  bildauf: 'pageup',
  bildab: 'pagedown',
  druck: 'printscreen',
  escape: 'esc',
  return: 'enter',
};

export function canonicalHotkey(text: string): string {
  const held = new Set<string>();
  let key: string | null = null;
  for (const raw of text.split('+')) {
    const part = raw.trim().toLowerCase();
    if (Object.hasOwn(MOD_WORDS, part)) held.add(MOD_WORDS[part]!);
    else key = Object.hasOwn(KEY_ALIASES, part) ? KEY_ALIASES[part]! : part;
  }
  const out = (['ctrl', 'alt', 'shift', 'win'] as const).filter((m) => held.has(m)) as string[];
  if (key !== null) out.push(key);
  return out.join('+');
}

const ARROWS: Record<string, string> = { Left: '←', Right: '→', Up: '↑', Down: '↓' };
const DISPLAY: Record<Lang, Record<string, string>> = {
  de: {
    ScrollLock: 'Rollen',
    PrintScreen: 'Druck',
    PageUp: 'Bild ↑',
    PageDown: 'Bild ↓',
    End: 'Ende',
    Backspace: 'Rücktaste',
    Space: 'Leertaste',
    Delete: 'Entf',
    Insert: 'Einfg',
    Home: 'Pos1',
    Enter: 'Eingabe',
    Ctrl: 'Strg',
    ...ARROWS,
  },
  en: {
    ScrollLock: 'Scroll Lock',
    PrintScreen: 'Print Screen',
    PageUp: 'Page Up',
    PageDown: 'Page Down',
    CapsLock: 'Caps Lock',
    NumLock: 'Num Lock',
    ...ARROWS,
  },
};

export function hotkeyDisplayParts(text: string, lang: Lang): string[] {
  const table = DISPLAY[lang] ?? DISPLAY.de;
  return text
    .split('+')
    .map((p) => p.trim())
    .filter((p) => p.length > 0)
    .map((p) => (Object.hasOwn(table, p) ? table[p]! : p));
}

/** Stores a binding; the default recorded again removes the entry, so the map keeps only changes. */
export function applyHotkey(config: Config, action: HotkeyAction, text: string): void {
  const map = { ...obj(config.hotkeys) };
  if (canonicalHotkey(text) === canonicalHotkey(DEFAULT_HOTKEYS[action])) delete map[action];
  else map[action] = text;
  config.hotkeys = map;
}

export function setHotkey(updateConfig: (m: (c: Config) => void) => void, action: HotkeyAction, text: string): void {
  updateConfig((c) => applyHotkey(c, action, text));
}

export function resetHotkeys(config: Config, actions: readonly HotkeyAction[]): void {
  const map = { ...obj(config.hotkeys) };
  for (const a of actions) delete map[a];
  config.hotkeys = map;
}

/** Each conflicting action with the action it shares its keys with. */
export function hotkeyConflicts(map: unknown): Map<HotkeyAction, HotkeyAction> {
  const eff = effectiveHotkeys(map);
  const first = new Map<string, HotkeyAction>();
  const pairs = new Map<HotkeyAction, HotkeyAction>();
  for (const a of HOTKEY_ACTIONS) {
    const c = canonicalHotkey(eff[a]);
    const owner = first.get(c);
    if (owner === undefined) {
      first.set(c, a);
    } else {
      pairs.set(a, owner);
      if (!pairs.has(owner)) pairs.set(owner, a);
    }
  }
  return pairs;
}

/** The first other action whose effective binding equals `text`, if any. */
export function takenBy(map: unknown, action: HotkeyAction, text: string): HotkeyAction | null {
  const eff = effectiveHotkeys(map);
  const c = canonicalHotkey(text);
  return HOTKEY_ACTIONS.find((a) => a !== action && canonicalHotkey(eff[a]) === c) ?? null;
}
