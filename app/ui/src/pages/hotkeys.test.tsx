import { act, fireEvent, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { agentConfig, loadedPage, sent } from '../test/pages';
import { HotkeysPage } from './HotkeysPage';
import {
  DEFAULT_HOTKEYS,
  applyHotkey,
  canonicalHotkey,
  captureHotkey,
  effectiveHotkeys,
  hotkeyConflicts,
  hotkeyDisplayParts,
} from './hotkeys';

const press = (code: string, mods = '') => ({
  code,
  ctrlKey: mods.includes('c'),
  altKey: mods.includes('a'),
  shiftKey: mods.includes('s'),
  metaKey: mods.includes('w'),
});

describe('captureHotkey', () => {
  it.each([
    ['KeyF', 'cas', 'Ctrl+Alt+Shift+F'],
    ['KeyF', '', 'need-modifier'],
    ['KeyF', 's', 'need-modifier'],
    ['ScrollLock', '', 'ScrollLock'],
    ['Pause', '', 'Pause'],
    ['PrintScreen', 's', 'Shift+PrintScreen'],
    ['ControlLeft', 'c', 'modifier-only'],
    ['MetaRight', 'w', 'modifier-only'],
    ['Escape', 'c', 'Ctrl+Esc'],
    ['Digit7', 'w', 'Win+7'],
    ['F12', 'a', 'Alt+F12'],
    ['F13', 'a', 'unsupported'],
    ['Numpad5', 'c', 'unsupported'],
    ['NumpadEnter', 'c', 'unsupported'],
    ['Comma', 'ca', 'unsupported'],
    ['ArrowLeft', 'wsac', 'Ctrl+Alt+Shift+Win+Left'],
    ['Space', 'cas', 'Ctrl+Alt+Shift+Space'],
    ['Delete', 'ca', 'Ctrl+Alt+Delete'],
  ])('%s with %s gives %s', (code, mods, expected) => {
    expect(captureHotkey(press(code, mods))).toBe(expected);
  });
});

describe('canonicalHotkey', () => {
  it.each([
    ['Strg+Alt+Entf', 'ctrl+alt+delete'],
    ['Ctrl+Alt+Delete', 'ctrl+alt+delete'],
    [' shift + CONTROL + f ', 'ctrl+shift+f'],
    ['Super+Alt+Rollen', 'alt+win+scrolllock'],
    ['Gui+Meta+Pos1', 'win+home'],
    ['Ctrl+A+B', 'ctrl+b'],
    ['Strg+Rücktaste', 'ctrl+backspace'],
    ['Ctrl+Escape', 'ctrl+esc'],
    ['Alt+Return', 'alt+enter'],
    ['Alt+Druck', 'alt+printscreen'],
    ['Ctrl+Bildauf', 'ctrl+pageup'],
  ])('%s is %s', (text, expected) => {
    expect(canonicalHotkey(text)).toBe(expected);
  });
});

describe('hotkeyDisplayParts', () => {
  it.each([
    ['Ctrl+Alt+End', 'de', ['Strg', 'Alt', 'Ende']],
    ['Ctrl+Alt+End', 'en', ['Ctrl', 'Alt', 'End']],
    ['ScrollLock', 'de', ['Rollen']],
    ['ScrollLock', 'en', ['Scroll Lock']],
    ['Win+CapsLock', 'de', ['Win', 'CapsLock']],
    ['Win+CapsLock', 'en', ['Win', 'Caps Lock']],
    ['Ctrl++PageDown', 'de', ['Strg', 'Bild ↓']],
    ['Alt+Left', 'en', ['Alt', '←']],
  ] as const)('%s in %s', (text, lang, parts) => {
    expect(hotkeyDisplayParts(text, lang)).toEqual(parts);
  });
});

describe('bindings', () => {
  it('takes configured texts and falls back on missing or empty ones', () => {
    const eff = effectiveHotkeys({ jump_other: 'Ctrl+Alt+K', lock_cursor: '', mic_mute: 7 });
    expect(eff.jump_other).toBe('Ctrl+Alt+K');
    expect(eff.lock_cursor).toBe('ScrollLock');
    expect(eff.mic_mute).toBe(DEFAULT_HOTKEYS.mic_mute);
    expect(effectiveHotkeys(undefined)).toEqual(DEFAULT_HOTKEYS);
  });

  it('stores a change, removes the default written another way and keeps foreign entries', () => {
    const c: Record<string, unknown> = { hotkeys: { other: 'x', send_sas: 'Ctrl+Alt+K' } };
    applyHotkey(c, 'jump_other', 'Ctrl+Alt+K');
    expect(c.hotkeys).toEqual({ other: 'x', send_sas: 'Ctrl+Alt+K', jump_other: 'Ctrl+Alt+K' });
    applyHotkey(c, 'send_sas', 'Strg+Alt+Ende');
    expect(c.hotkeys).toEqual({ other: 'x', jump_other: 'Ctrl+Alt+K' });
  });

  it.each([
    ['no conflict for a hand-written binding alone', { lock_cursor: 'Strg+Alt+Entf' }, {}],
    ['both directions once two share keys', { lock_cursor: 'Strg+Alt+Entf', send_sas: 'Alt+Ctrl+Delete' }, { lock_cursor: 'send_sas', send_sas: 'lock_cursor' }],
    ['a third joins the first', { focus_split: 'Ctrl+Alt+Shift+F', mic_mute: 'ctrl+alt+shift+f' }, { focus_cycle: 'focus_split', focus_split: 'focus_cycle', mic_mute: 'focus_cycle' }],
  ])('%s', (_n, map, expected) => {
    expect(Object.fromEntries(hotkeyConflicts(map))).toEqual(expected);
  });
});

function row(action: string) {
  return document.querySelector(`[data-action="${action}"]`) as HTMLElement;
}

function pageSetup(hotkeys: Record<string, string> = {}) {
  return loadedPage(<HotkeysPage />, { config: agentConfig({ hotkeys }) });
}

const key = (code: string, mods = '') => fireEvent.keyDown(window, press(code, mods));

describe('HotkeysPage', () => {
  it('records in the capture phase, refuses and keeps recording, then stores and writes once', async () => {
    vi.useFakeTimers();
    try {
      const { store, f } = await pageSetup();
      const other = vi.fn();
      document.body.addEventListener('keydown', other);
      fireEvent.click(screen.getByRole('button', { name: 'Ändern: Zum anderen Gerät springen' }));
      expect(within(row('jump_other')).getByText('Drücke die neue Tastenkombination …')).toBeInTheDocument();
      fireEvent.keyDown(document.body, press('ControlLeft', 'c'));
      expect(within(row('jump_other')).queryByRole('alert')).toBeNull();
      key('KeyK', 's');
      expect(within(row('jump_other')).getByRole('alert')).toHaveTextContent('Bitte mit mindestens einer Zusatztaste');
      key('Numpad1', 'c');
      expect(within(row('jump_other')).getByRole('alert')).toHaveTextContent('Diese Taste kann nicht als Kürzel verwendet werden.');
      key('KeyF', 'cas');
      expect(within(row('jump_other')).getByRole('alert')).toHaveTextContent('Schon vergeben an „Fokusmodus an/aus“.');
      expect(other).not.toHaveBeenCalled();
      key('KeyK', 'ca');
      expect(store.getState().config?.hotkeys).toEqual({ jump_other: 'Ctrl+Alt+K' });
      expect(within(row('jump_other')).getByText('Angepasst')).toBeInTheDocument();
      expect(within(row('jump_other')).queryByRole('alert')).toBeNull();
      // Recording ended: keys reach the page again.
      fireEvent.keyDown(document.body, press('KeyX'));
      expect(other).toHaveBeenCalledTimes(1);
      await act(async () => vi.advanceTimersByTime(200));
      const writes = sent(f, 'set_config');
      expect(writes).toHaveLength(1);
      expect(writes[0]!.config.hotkeys).toEqual({ jump_other: 'Ctrl+Alt+K' });
    } finally {
      vi.useRealTimers();
    }
  });

  it('recording the default again removes the entry; Esc alone cancels', async () => {
    const { store } = await pageSetup({ focus_cycle: 'Ctrl+Alt+P', other: 'Alt+X' });
    fireEvent.click(screen.getByRole('button', { name: 'Ändern: Fokusmodus an/aus' }));
    key('Escape');
    expect(within(row('focus_cycle')).queryByText('Drücke die neue Tastenkombination …')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Ändern: Fokusmodus an/aus' }));
    key('KeyF', 'cas');
    expect(store.getState().config?.hotkeys).toEqual({ other: 'Alt+X' });
    expect(within(row('focus_cycle')).queryByText('Angepasst')).toBeNull();
  });

  it('shows conflicts on both rows with the banner, and resets all nine only', async () => {
    const { store } = await pageSetup({ lock_cursor: 'Strg+Alt+Entf', send_sas: 'Ctrl+Alt+Delete', other: 'Alt+X' });
    expect(screen.getByText('Zwei Kürzel sind gleich belegt – nur eines davon funktioniert.')).toBeInTheDocument();
    expect(within(row('lock_cursor')).getByRole('alert')).toHaveTextContent('Schon vergeben an „Strg+Alt+Entf senden“.');
    expect(within(row('send_sas')).getByRole('alert')).toHaveTextContent('Schon vergeben an „Cursor sperren“.');
    expect(within(row('send_sas')).getByText('Entf')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Alle zurücksetzen' }));
    expect(store.getState().config?.hotkeys).toEqual({ other: 'Alt+X' });
    expect(screen.queryByRole('button', { name: 'Alle zurücksetzen' })).toBeNull();
  });
});
