import { createRoot } from 'react-dom/client';
import { vi } from 'vitest';
import { setHostInterface } from '../host';
import { setAppStore } from '../store/store';

// The test files of a worker run one after the other in one page environment (`isolate: false`
// in vite.config.ts): starting a page and loading the libraries again for each file cost half
// the CPU of the suite. What a file leaves in the page is put back as a fresh page has it
// before the next file starts; what cannot be put back fails the file that left it.

interface Fresh {
  href: string;
  html: Element;
  title: string;
}

type Added = { target: EventTarget; type: string; listener: EventListenerOrEventListenerObject; capture: boolean };

interface Shared {
  fresh: Fresh;
  listeners: Added[];
}

const key = Symbol.for('corvane.test.environment');

function capture(options?: boolean | EventListenerOptions): boolean {
  return typeof options === 'boolean' ? options : Boolean(options?.capture);
}

// Listeners on the window and the document outlive an unmounted tree unless it removes them:
// they are counted from the first file on, which sees the page as it was made (those added
// `once` are not: they end when they fire, which nothing here would see).
function watchListeners(list: Added[]): void {
  for (const target of [window, document] as EventTarget[]) {
    const add = target.addEventListener.bind(target);
    const remove = target.removeEventListener.bind(target);
    target.addEventListener = (type: string, listener: EventListenerOrEventListenerObject | null, options?: boolean | AddEventListenerOptions) => {
      add(type, listener, options);
      const once = typeof options === 'object' && options?.once;
      if (listener && !once && !list.some((l) => l.target === target && l.type === type && l.listener === listener && l.capture === capture(options))) {
        list.push({ target, type, listener, capture: capture(options) });
      }
    };
    target.removeEventListener = (type: string, listener: EventListenerOrEventListenerObject | null, options?: boolean | EventListenerOptions) => {
      remove(type, listener, options);
      const i = list.findIndex((l) => l.target === target && l.type === type && l.listener === listener && l.capture === capture(options));
      if (i >= 0) list.splice(i, 1);
    };
  }
}

function shared(): Shared {
  const g = globalThis as unknown as Record<symbol, Shared | undefined>;
  let s = g[key];
  if (!s) {
    // React's first root listens for selection changes on the document, once and for good.
    createRoot(document.createElement('div')).unmount();
    s = {
      fresh: { href: location.href, html: document.documentElement.cloneNode(true) as Element, title: document.title },
      listeners: [],
    };
    watchListeners(s.listeners);
    g[key] = s;
  }
  return s;
}

/** Puts the page back as a fresh one has it: address, storage, markup, the page's store and host. */
export function resetPage(): void {
  const { fresh } = shared();
  history.replaceState(null, '', fresh.href);
  localStorage.clear();
  sessionStorage.clear();
  const root = document.documentElement;
  // The head and the body stay the same elements: code may hold them.
  for (const [now, was] of [[root, fresh.html], [document.head, fresh.html.querySelector('head')!], [document.body, fresh.html.querySelector('body')!]] as const) {
    for (const a of [...now.attributes]) now.removeAttribute(a.name);
    for (const a of [...was.attributes]) now.setAttribute(a.name, a.value);
  }
  for (const n of [...root.childNodes]) if (n !== document.head && n !== document.body) n.remove();
  document.head.replaceChildren(...[...fresh.html.querySelector('head')!.childNodes].map((n) => n.cloneNode(true)));
  document.body.replaceChildren(...[...fresh.html.querySelector('body')!.childNodes].map((n) => n.cloneNode(true)));
  document.title = fresh.title;
  setAppStore(null);
  setHostInterface(null);
}

/** What the tests run so far left behind that outlives them: listeners, fake timers, markup. */
export function leftovers(): string[] {
  const found = shared().listeners.map((l) => `a "${l.type}" listener on the ${l.target === window ? 'window' : 'document'}`);
  if (vi.isFakeTimers()) found.push('fake timers');
  if (document.body.childNodes.length > 0) found.push(`${document.body.childNodes.length} nodes in the body`);
  return found;
}

/** Forgets the leftovers once reported, so that the next file is judged by its own. */
export function dropLeftovers(): void {
  const { listeners } = shared();
  for (const l of listeners.splice(0)) l.target.removeEventListener(l.type, l.listener, l.capture);
  vi.useRealTimers();
}

/** Starts watching (the first file of a worker sees the page as the environment made it). */
export function watchPage(): void {
  shared();
}
