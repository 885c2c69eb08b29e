import '@testing-library/jest-dom/vitest';
import { cleanup, configure } from '@testing-library/react';
import { afterAll, afterEach, beforeAll } from 'vitest';
import { MotionGlobalConfig } from 'motion/react';
import { dropLeftovers, leftovers, resetPage, watchPage } from './environment';

// The suite runs beside the native tests on a busy machine, where a page step can take longer
// than the library's 1 s default: findBy and waitFor wait for their state up to 10 s.
configure({ asyncUtilTimeout: 10000 });

// Entries and exits finish at once, so tests see the end state.
MotionGlobalConfig.skipAnimations = true;

afterEach(() => {
  cleanup();
});

// The files of a worker share one page: each starts on a fresh one, and fails if it leaves
// behind what would reach the next.
watchPage();
beforeAll(() => resetPage());
afterAll(() => {
  const left = leftovers();
  dropLeftovers();
  if (left.length > 0) throw new Error(`left behind for the next file: ${left.join(', ')}`);
});

if (!window.matchMedia) {
  window.matchMedia = ((query: string) => ({
    matches: false,
    media: query,
    onchange: null,
    addEventListener: () => {},
    removeEventListener: () => {},
    addListener: () => {},
    removeListener: () => {},
    dispatchEvent: () => false,
  })) as unknown as typeof window.matchMedia;
}

// jsdom lays nothing out: an observer that never reports keeps components at their first size.
if (!('ResizeObserver' in window)) {
  (window as unknown as { ResizeObserver: unknown }).ResizeObserver = class {
    observe() {}
    unobserve() {}
    disconnect() {}
  };
}

// Radix's select asks for pointer capture and scrolls its chosen item into view; jsdom has neither.
for (const [name, fn] of [
  ['hasPointerCapture', () => false],
  ['setPointerCapture', () => {}],
  ['releasePointerCapture', () => {}],
  ['scrollIntoView', () => {}],
] as const) {
  if (!(name in Element.prototype)) (Element.prototype as unknown as Record<string, unknown>)[name] = fn;
}
