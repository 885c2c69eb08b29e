import { test as base, expect, type Page } from '@playwright/test';
import AxeBuilder from '@axe-core/playwright';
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

export async function seriousFindings(page: Page, exclude: string[] = []): Promise<string[]> {
  // axe runs in the page itself: its default way opens a second page for every analysis to
  // join the results of the frames, and the surfaces have none. Legacy mode still judges
  // frames of the page's own origin; one of another origin would go unjudged, so it fails here.
  const origin = new URL(page.url()).origin;
  const foreign = page.frames().filter((f) => f !== page.mainFrame() && new URL(f.url(), page.url()).origin !== origin);
  expect(foreign.map((f) => f.url()), 'frames of another origin, which axe would leave out').toEqual([]);
  // Only the violations are read: without the nodes of every rule that passed, an analysis
  // takes a quarter less time, and what axe finds is the same.
  let axe = new AxeBuilder({ page }).setLegacyMode().options({ resultTypes: ['violations'] });
  for (const e of exclude) axe = axe.exclude(e);
  const r = await axe.analyze();
  return r.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}
