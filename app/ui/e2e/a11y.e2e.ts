import type { Page } from '@playwright/test';
import { expect, seriousFindings, test } from './fixtures';
import { Agent } from './lib/agent';
import { Bridge } from './lib/bridge';

// What the mock backend cannot show, against a real agent through the desktop app's bridge:
// every step of the onboarding wizard of a fresh agent, then the files page of an agent without
// a partner (its drop zone dimmed). Each in German and English, light and dark: axe finds
// nothing serious, and the window's own controls stand out from what lies behind them.
const app = process.env.CV_APP;
const agentProgram = process.env.CV_AGENT;
test.skip(!app || !agentProgram, 'corvane-app (whose bridge these tests drive) or corvane-agent is not built');
test.describe.configure({ mode: 'parallel' });

const STEPS = ['welcome', 'name', 'role', 'pair', 'layout', 'audio', 'finish'] as const;
const SCHEMES = ['light', 'dark'] as const;

/**
 * The contrast between a window control's glyph and its background, from a screenshot of the
 * button: its corner pixel is the background, the glyph's most distinct pixel the glyph.
 */
async function glyphContrast(page: Page, blank: Page, name: RegExp): Promise<number> {
  // The first frames after a load or a step change can still be settling: a few looks, the
  // best counts; a colour that is wrong stays wrong in every one.
  let best = 1;
  for (let i = 0; i < 5 && best < 3; i++) {
    if (i > 0) await page.waitForTimeout(300);
    best = Math.max(best, await glyphContrastOnce(page, blank, name));
  }
  return best;
}

async function glyphContrastOnce(page: Page, blank: Page, name: RegExp): Promise<number> {
  const png = await page.getByRole('button', { name }).screenshot();
  return blank.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const g = c.getContext('2d')!;
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    const lin = (v: number) => ((v /= 255) <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    const lum = (i: number) => 0.2126 * lin(d[i]!) + 0.7152 * lin(d[i + 1]!) + 0.0722 * lin(d[i + 2]!);
    const bg = lum(0);
    let best = 1;
    for (let i = 0; i < d.length; i += 4) {
      const l = lum(i);
      best = Math.max(best, (Math.max(l, bg) + 0.05) / (Math.min(l, bg) + 0.05));
    }
    return best;
  }, png.toString('base64'));
}

const CONTROLS = [/^(Minimieren|Minimize)$/, /^(Maximieren|Maximize|Verkleinern|Restore)$/, /^(Schließen|Close)$/];

for (const locale of ['de-DE', 'en-US'] as const) {
  test.describe(locale, () => {
    let agent: Agent;
    let bridge: Bridge;
    test.beforeAll(async () => {
      agent = new Agent(agentProgram!);
      await agent.start();
      bridge = new Bridge(app!, agent);
      await bridge.start();
    });
    test.afterAll(async () => {
      await bridge?.stop();
      await agent?.stop();
    });

    test('each onboarding step, then the files page without a partner: readable in light and dark', async ({ browser }) => {
      test.setTimeout(240_000);
      // At twice the pixels a glyph's thin strokes cover whole pixels, so the screenshot holds their true colour.
      const context = await browser.newContext({ locale, viewport: { width: 1100, height: 720 }, deviceScaleFactor: 2, reducedMotion: 'reduce' });
      try {
        // The wizard starts where its query says when it has not stored a step of its own.
        await context.addInitScript(() => sessionStorage.clear());
        const page = await context.newPage();
        const blank = await context.newPage();
        const findings: string[] = [];
        // Each step is loaded once and judged in both themes: under the "system" setting the page
        // follows the system's scheme without a reload.
        for (const step of STEPS) {
          await page.emulateMedia({ colorScheme: SCHEMES[0], reducedMotion: 'reduce' });
          await page.goto(`${bridge.page('')}&step=${step}`);
          await expect(page.locator('.onboarding')).toBeVisible();
          if (step === 'name') await expect(page.locator('.onb-input')).not.toHaveValue('');
          await page.mouse.move(500, 500);
          for (const scheme of SCHEMES) {
            await page.emulateMedia({ colorScheme: scheme, reducedMotion: 'reduce' });
            await expect(page.locator('html')).toHaveAttribute('data-theme', scheme);
            // Let the switch settle: colours that pass through a transition are judged half way.
            await page.waitForTimeout(300);
            for (const f of await seriousFindings(page)) findings.push(`${scheme} ${step} ${f}`);
            for (const c of CONTROLS) {
              const ratio = await glyphContrast(page, blank, c);
              if (ratio < 3) findings.push(`${scheme} ${step} window control ${c}: contrast ${ratio.toFixed(2)}:1`);
            }
          }
        }
        // Done with the wizard: the files page, its drop zone dimmed while no partner is there.
        await agent.request({ type: 'complete_onboarding', name: 'Schreibtisch', is_pc: true });
        await page.emulateMedia({ colorScheme: SCHEMES[0], reducedMotion: 'reduce' });
        await page.goto(bridge.page('#/files'));
        await expect(page.locator('.dropzone')).toHaveAttribute('aria-disabled', 'true');
        for (const scheme of SCHEMES) {
          await page.emulateMedia({ colorScheme: scheme, reducedMotion: 'reduce' });
          await expect(page.locator('html')).toHaveAttribute('data-theme', scheme);
          await page.waitForTimeout(300);
          for (const f of await seriousFindings(page)) findings.push(`${scheme} files ${f}`);
          for (const c of CONTROLS) {
            const ratio = await glyphContrast(page, blank, c);
            if (ratio < 3) findings.push(`${scheme} files window control ${c}: contrast ${ratio.toFixed(2)}:1`);
          }
        }
        expect(findings).toEqual([]);
      } finally {
        await context.close();
      }
    });
  });
}
