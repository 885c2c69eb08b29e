import { expect, seriousFindings, test } from './fixtures';

// The three surfaces on the mock backend (no agent needed): theme before the first paint, the
// content security policy, and accessibility in both languages and themes.

test.describe('theme before the app runs', () => {
  for (const [stored, scheme, expected] of [
    ['system', 'dark', 'dark'],
    ['light', 'dark', 'light'],
    [null, 'dark', 'dark'],
    ['dark', 'light', 'dark'],
  ] as const) {
    test(`stored ${stored ?? 'nothing'} on a ${scheme} system paints ${expected}`, async ({ page, site }) => {
      await page.emulateMedia({ colorScheme: scheme });
      // Without its script the page shows what the pre-paint step did on its own.
      await page.route('**/assets/index-*.js', (r) => r.abort());
      if (stored) await page.addInitScript((v) => localStorage.setItem('cv.theme', v), stored);
      await page.goto(`${site}/?mock`);
      const root = page.locator('html');
      await expect(root).toHaveAttribute('data-theme', expected);
      expect(await page.evaluate(() => document.documentElement.style.colorScheme)).toBe(expected);
    });
  }

  test('a "system" setting follows the system without a reload', async ({ page, site }) => {
    await page.emulateMedia({ colorScheme: 'light' });
    await page.goto(`${site}/?mock`);
    await expect(page.locator('.nav').getByText('Schreibtisch-PC')).toBeVisible();
    await expect(page.locator('html')).toHaveAttribute('data-theme', 'light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await expect(page.locator('html')).toHaveAttribute('data-theme', 'dark');
  });
});

const SURFACES = [
  ['main', '/?mock#/dashboard'],
  ['about', '/?mock#/about'],
  ['screens', '/?mock#/screens'],
  ['hotkeys', '/?mock#/hotkeys'],
  ['settings', '/?mock#/settings'],
  ['pairing', '/?mock#/settings'],
  ['flyout', '/?mock#/flyout'],
  ['osd', '/?mock#/osd?demo'],
] as const;

for (const [name, path] of SURFACES) {
  test(`${name}: no content-security-policy violation`, async ({ page, site, watchCsp }) => {
    await page.goto(`${site}${path}`);
    await expect(page.locator('#root > *').first()).toBeVisible();
    await page.waitForTimeout(300);
    expect(watchCsp).toEqual([]);
  });
}

for (const locale of ['de-DE', 'en-US']) {
  for (const scheme of ['light', 'dark'] as const) {
    test.describe(`${locale} ${scheme}`, () => {
      test.use({ locale, colorScheme: scheme });
      for (const [name, path] of SURFACES) {
        test(`${name}: axe finds nothing serious`, async ({ page, site }) => {
          // The demo message fades in and out: judged without motion, and not while it leaves.
          if (name === 'osd') await page.emulateMedia({ reducedMotion: 'reduce' });
          await page.goto(`${site}${path}`);
          if (name === 'osd') await expect(page.locator('.osd__pill:not(.osd__pill--leaving)')).toBeVisible();
          else await expect(page.locator('#page-title, .flyout__name').first()).toBeVisible();
          if (name === 'pairing') {
            await page.getByRole('button', { name: /Neues Gerät koppeln|Pair a new device/ }).click();
            await expect(page.locator('.code-digits')).toBeVisible();
          }
          await expect(page.locator('html')).toHaveAttribute('data-theme', scheme);
          // The on-screen display shows the agent's German texts and keeps the page language.
          if (name !== 'osd') await expect(page.locator('html')).toHaveAttribute('lang', locale.slice(0, 2));
          expect(await seriousFindings(page, ['.osd__pill--leaving'])).toEqual([]);
        });
      }
    });
  }
}

test('the flyout and the on-screen display have no page background', async ({ page, site }) => {
  for (const path of ['/?mock#/flyout', '/?mock#/osd?demo']) {
    await page.goto(`${site}${path}`);
    await expect(page.locator('#root > *').first()).toBeVisible();
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe('rgba(0, 0, 0, 0)');
  }
});
