import { test as base, expect, type Page } from '@playwright/test';
import axeCore from 'axe-core';
import { serveDist } from './lib/serve';

const dist = process.env.CV_DIST ?? new URL('../dist', import.meta.url).pathname;

export const test = base.extend<{ watchCsp: string[] }, { site: string }>({
  site: [
    async ({}, use) => {
      const s = await serveDist(dist);
      await use(s.url);
      await s.close();
    },
    { scope: 'worker' },
  ],
  // Every content-security-policy violation of the page, as the browser reports it.
  watchCsp: async ({ page }, use) => {
    const seen: string[] = [];
    await page.exposeFunction('__cvCsp', (v: string) => seen.push(v));
    await page.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) => {
        (window as unknown as { __cvCsp(v: string): void }).__cvCsp(`${e.violatedDirective} ${e.blockedURI}`);
      });
    });
    page.on('console', (m) => {
      if (/Content Security Policy/i.test(m.text())) seen.push(m.text());
    });
    await use(seen);
  },
});

export { expect };

// axe goes into each frame of a page once, the first time the page is judged: @axe-core/playwright
// evaluates its 550 KB source twice for every analysis and sends back the whole result, which was
// more than half of each analysis. The configuration is the one it gives in legacy mode.
const AXE = `${axeCore.source};axe.configure({ allowedOrigins: ["<same_origin>"], branding: { application: 'playwright' } });`;

export async function seriousFindings(page: Page, exclude: string[] = []): Promise<string[]> {
  // axe runs in the page itself and judges the frames of the page's own origin; one of another
  // origin would go unjudged, so it fails here (the surfaces have none).
  const origin = new URL(page.url()).origin;
  const foreign = page.frames().filter((f) => f !== page.mainFrame() && new URL(f.url(), page.url()).origin !== origin);
  expect(foreign.map((f) => f.url()), 'frames of another origin, which axe would leave out').toEqual([]);
  for (const frame of page.frames()) {
    if (!(await frame.evaluate('typeof window.axe?.run === "function"'))) await frame.evaluate(AXE);
  }
  // Only the violations are asked for: without the nodes of every rule that passed, an analysis
  // takes a quarter less time, and what axe finds is the same.
  return page.evaluate(
    async ({ context, options }) => {
      const axe = (window as unknown as { axe: typeof axeCore }).axe;
      const r = await axe.run(context, options);
      return r.violations
        .filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
    },
    { context: { include: [], exclude }, options: { resultTypes: ['violations'] } as axeCore.RunOptions },
  );
}
