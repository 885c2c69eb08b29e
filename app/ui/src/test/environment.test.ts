import { describe, expect, it, vi } from 'vitest';
import { hostInterface, setHostInterface } from '../host';
import { appStore, setAppStore } from '../store/store';
import { fakeHost } from './fakeHost';
import { dropLeftovers, leftovers, resetPage } from './environment';

// The files of a worker share one page: what one leaves must not reach the next unseen.
describe('the shared page', () => {
  it('is put back as a fresh page has it', () => {
    const fresh = { href: location.href, html: document.documentElement.outerHTML };
    const f = fakeHost();
    setHostInterface(f.host);
    const store = appStore();
    history.replaceState(null, '', '/#/settings?x=1');
    localStorage.setItem('cv.theme', 'dark');
    sessionStorage.setItem('cv.onboarding.step', '3');
    document.documentElement.lang = 'de';
    document.documentElement.dataset.theme = 'dark';
    document.documentElement.style.colorScheme = 'dark';
    document.head.append(document.createElement('style'));
    document.body.dataset.scrollLocked = '1';
    document.title = 'Corvane';

    resetPage();
    expect(location.href).toBe(fresh.href);
    expect([localStorage.length, sessionStorage.length]).toEqual([0, 0]);
    expect(document.documentElement.outerHTML).toBe(fresh.html);
    expect(document.title).toBe('');
    // The page's store and host are made anew when next asked for.
    expect(hostInterface()).not.toBe(f.host);
    expect(appStore()).not.toBe(store);
    setAppStore(null);
    setHostInterface(null);
  });

  it('names what outlives a file: listeners, fake timers, nodes in the body', () => {
    expect(leftovers()).toEqual([]);
    const heard: string[] = [];
    const onKey = (e: Event) => heard.push(e.type);
    window.addEventListener('keydown', onKey, true);
    document.addEventListener('visibilitychange', onKey);
    // Removed again: not left behind.
    window.addEventListener('resize', onKey);
    window.removeEventListener('resize', onKey);
    // The same listener in the bubbling phase is another one, and was never added.
    window.removeEventListener('keydown', onKey);
    vi.useFakeTimers();
    document.body.append(document.createElement('div'));

    expect(leftovers()).toEqual([
      'a "keydown" listener on the window',
      'a "visibilitychange" listener on the document',
      'fake timers',
      '1 nodes in the body',
    ]);
    dropLeftovers();
    document.body.replaceChildren();
    expect(leftovers()).toEqual([]);
    expect(vi.isFakeTimers()).toBe(false);
    // Dropped means taken off the page, too.
    window.dispatchEvent(new KeyboardEvent('keydown'));
    document.dispatchEvent(new Event('visibilitychange'));
    expect(heard).toEqual([]);
  });
});
