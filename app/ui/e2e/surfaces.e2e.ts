import { expect, seriousFindings, test } from './fixtures';

// Each test loads its own page: they spread over the workers.
test.describe.configure({ mode: 'parallel' });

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
  ['focus', '/?mock#/focus'],
  ['audio', '/?mock#/audio'],
  ['files', '/?mock#/files'],
  ['hotkeys', '/?mock#/hotkeys'],
  ['settings', '/?mock#/settings'],
  ['pairing', '/?mock#/settings'],
  ['rename', '/?mock#/settings'],
  ['unpair', '/?mock#/settings'],
  ['partner logs', '/?mock#/settings'],
  ['flyout', '/?mock#/flyout'],
  ['osd', '/?mock#/osd?demo'],
] as const;

// The dialogs of the settings page, by the button that opens them and what shows once they are open.
const DIALOGS: Record<string, [RegExp, string]> = {
  pairing: [/^(Neues Gerät koppeln|Pair a new device)$/, '.code-digits'],
  rename: [/^(Umbenennen|Rename)$/, '.modal input'],
  unpair: [/^(Entkoppeln|Unpair)$/, '.modal .btn--danger'],
  'partner logs': [/^(Logs abrufen|Fetch logs)$/, '.logs-line--error'],
};

const SIZES = [
  [1100, 720],
  [900, 600],
] as const;

for (const [name, path] of SURFACES.filter(([n]) => !(n in DIALOGS))) {
  test(`${name}: no content-security-policy violation`, async ({ page, site, watchCsp }) => {
    await page.goto(`${site}${path}`);
    await expect(page.locator('#root > *').first()).toBeVisible();
    await page.waitForTimeout(300);
    expect(watchCsp).toEqual([]);
  });
}

// Each surface is loaded once per language and theme and judged at both window sizes.
for (const locale of ['de-DE', 'en-US']) {
  test.describe(locale, () => {
    test.use({ locale });
    for (const [name, path] of SURFACES) {
      test(`${name}: axe finds nothing serious in light and dark at both sizes`, async ({ page, site }) => {
        // The demo message shows for a moment only: the page's clock stands still while it is judged.
        if (name === 'osd') await page.clock.install();
        const findings: string[] = [];
        for (const scheme of ['light', 'dark'] as const) {
          // Motion is judged away: pages and dialogs move in, the on-screen display's message fades.
          await page.emulateMedia({ reducedMotion: 'reduce', colorScheme: scheme });
          await page.setViewportSize({ width: SIZES[0][0], height: SIZES[0][1] });
          await page.goto('about:blank');
          await page.goto(`${site}${path}`);
          if (name === 'osd') await expect(page.locator('.osd__pill:not(.osd__pill--leaving)')).toBeVisible();
          else await expect(page.locator('#page-title, .flyout__name').first()).toBeVisible();
          const dialog = DIALOGS[name];
          if (dialog) {
            await page.getByRole('button', { name: dialog[0] }).first().click();
            await expect(page.locator(dialog[1]).first()).toBeVisible();
          }
          if (name === 'audio') await expect(page.getByRole('combobox', { name: /Ausgabegerät|Output device/ })).toBeVisible();
          await expect(page.locator('html')).toHaveAttribute('data-theme', scheme);
          // The on-screen display shows the agent's German texts and keeps the page language.
          if (name !== 'osd') await expect(page.locator('html')).toHaveAttribute('lang', locale.slice(0, 2));
          for (const [width, height] of SIZES) {
            await page.setViewportSize({ width, height });
            for (const f of await seriousFindings(page, ['.osd__pill--leaving'])) findings.push(`${scheme} ${width}x${height} ${f}`);
          }
        }
        expect(findings).toEqual([]);
      });
    }
  });
}

// The layout editor's two colour pairs, as the look of each theme fixes them: the first device's
// tiles, then the second's (the laptop in the sample data). Judged by the colour the browser paints,
// so a tile that takes some other token (say the primary or a translucent accent) is caught.
const TILE_COLOURS = {
  light: { a: ['#21264e', '#f6e9df'], b: ['#194093', '#fff'] },
  dark: { a: ['#333a70', '#f6e9df'], b: ['#1f4fb5', '#fff'] },
} as const;

function rgb(hex: string): string {
  const h = hex.slice(1);
  const full = h.length === 3 ? [...h].map((c) => c + c).join('') : h;
  const [r, g, b] = [0, 2, 4].map((i) => parseInt(full.slice(i, i + 2), 16));
  return `rgb(${r}, ${g}, ${b})`;
}

test('the layout tiles wear the theme tile colours of their device in light and dark', async ({ page, site }) => {
  for (const scheme of ['light', 'dark'] as const) {
    await page.emulateMedia({ reducedMotion: 'reduce', colorScheme: scheme });
    await page.goto('about:blank');
    await page.goto(`${site}/?mock#/screens`);
    await expect(page.locator('html')).toHaveAttribute('data-theme', scheme);
    await expect(page.locator('.tile')).toHaveCount(2);
    // The sample's PC comes first in tile order, its laptop second.
    await expect(page.locator('.tile--a')).toContainText('Schreibtisch-PC');
    await expect(page.locator('.tile--b')).toContainText('Laptop');
    const seen = await page.evaluate(() =>
      Object.fromEntries(
        (['a', 'b'] as const).map((k) => {
          const s = getComputedStyle(document.querySelector(`.tile--${k}`)!);
          const root = getComputedStyle(document.documentElement);
          return [
            k,
            {
              tile: [s.backgroundColor, s.color],
              tokens: [root.getPropertyValue(`--c-tile-${k}-bg`).trim(), root.getPropertyValue(`--c-tile-${k}-fg`).trim()],
            },
          ];
        }),
      ),
    );
    for (const k of ['a', 'b'] as const) {
      const [bg, fg] = TILE_COLOURS[scheme][k];
      expect(seen[k]!.tokens, `${scheme} --c-tile-${k}-bg/-fg`).toEqual([bg, fg]);
      expect(seen[k]!.tile, `${scheme} .tile--${k} background and text`).toEqual([rgb(bg), rgb(fg)]);
    }
  }
});

test('the flyout and the on-screen display have no page background', async ({ page, site }) => {
  for (const path of ['/?mock#/flyout', '/?mock#/osd?demo']) {
    await page.goto(`${site}${path}`);
    await expect(page.locator('#root > *').first()).toBeVisible();
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe('rgba(0, 0, 0, 0)');
  }
});
