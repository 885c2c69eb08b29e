import { expect } from '@playwright/test';
import { test } from './fixtures';
import { Agent } from './lib/agent';
import { Bridge } from './lib/bridge';
import { configToml } from './lib/oracle';

// The pages against real agents, through the desktop app's bridge.
const app = process.env.CV_APP;
const agentProgram = process.env.CV_AGENT;
test.skip(!app || !agentProgram, 'corvane-app (whose bridge these tests drive) or corvane-agent is not built');

let agent: Agent;
let bridge: Bridge;

test.beforeAll(async () => {
  agent = new Agent(agentProgram!);
  await agent.start();
  await agent.request({ type: 'complete_onboarding', name: 'Schreibtisch', is_pc: true });
  bridge = new Bridge(app!, agent);
  await bridge.start();
});
test.afterAll(async () => {
  await bridge?.stop();
  await agent?.stop();
});

test('the fragment picks surface and route', async ({ page }) => {
  await page.goto(bridge.page('#/settings?x=1'));
  await expect(page.locator('#page-title')).toHaveText(/Einstellungen|Settings/);
  // Within the page an unknown fragment keeps the current route.
  await page.goto(bridge.page('#/unknown'));
  await expect(page.locator('#page-title')).toHaveText(/Einstellungen|Settings/);
  await page.goto('about:blank');
  await page.goto(bridge.page('#/unknown'));
  await expect(page.locator('#page-title')).toHaveText(/Übersicht|Overview/);
  // The surface is chosen once, when the page loads.
  await page.goto('about:blank');
  await page.goto(bridge.page('#/flyout'));
  await expect(page.locator('html')).toHaveAttribute('data-surface', 'flyout');
  await expect(page.getByRole('group')).toBeVisible();
  await page.goto('about:blank');
  await page.goto(bridge.page('#/osd?demo'));
  await expect(page.locator('html')).toHaveAttribute('data-surface', 'osd');
});

test('no surface served by the bridge breaks its content security policy', async ({ page, watchCsp }) => {
  // Each with what shows only once the page speaks with the agent through the bridge's socket.
  for (const [fragment, shown] of [
    ['#/dashboard', '.nav__foot'],
    ['#/settings', '.nav__foot'],
    ['#/flyout', '.flyout__name'],
    ['#/osd?demo', '.osd__pill'],
  ] as const) {
    await page.goto('about:blank');
    await page.goto(bridge.page(fragment));
    await expect(page.locator(shown).first()).toBeVisible();
  }
  expect(watchCsp).toEqual([]);
});

test('flyout chips switch features on the agent', async ({ page }) => {
  await page.goto(bridge.page('#/flyout'));
  const chip = page.getByRole('switch', { name: /^(Zwischenablage|Clipboard):/ });
  await expect(chip).toHaveAttribute('aria-checked', 'true');
  await chip.click();
  await expect(chip).toHaveAttribute('aria-checked', 'false');
  const cfg = await agent.request({ type: 'get_config' });
  expect(cfg.clipboard.send).toBe(false);
  await chip.click();
  await expect(chip).toHaveAttribute('aria-checked', 'true');
});

test('an unknown warning of the agent is shown with its message', async ({ page }) => {
  // A name longer than the agent keeps gives a warning the UI has no text of its own for.
  const cfg = await agent.request({ type: 'get_config' });
  cfg.device.name = 'N'.repeat(200);
  await agent.request({ type: 'set_config', config: cfg });
  const state = await agent.request({ type: 'get_state' });
  const warning = state.warnings.find((w: { code: string; message: string }) => !w.code.startsWith('network') && w.message);
  test.skip(!warning, 'the agent reported no warning for the long name');
  await page.goto(bridge.page('#/dashboard'));
  await expect(page.getByRole('status').filter({ hasText: warning.message })).toBeVisible();
});

test('the offline screen while the agent is gone, left without a reload once the agent runs', async ({ page }) => {
  const lonely = new Agent(agentProgram!);
  const b = new Bridge(app!, lonely);
  await b.start();
  try {
    await page.goto(b.page(''));
    await expect(page.getByRole('heading', { level: 1 })).toHaveText(/Corvane-Agent ist nicht erreichbar|Corvane agent is not reachable/);
    // There is no agent program beside the app, so its start failed, and the page says so.
    await expect(page.locator('.offline__card p')).toHaveText([/^(Der Agent konnte nicht gestartet werden|The agent could not be started)\./]);
    // The agent comes up behind the page: a fresh one, so its onboarding wizard shows.
    await lonely.start();
    await expect(page.getByRole('button', { name: /^(Los geht’s|Let’s go)$/ })).toBeVisible({ timeout: 60000 });
    await expect(page.locator('.offline__card')).toHaveCount(0);
  } finally {
    await b.stop();
    await lonely.stop();
  }
});

/** Tells the bridge's stand-in tray what the user chose in its menu. */
async function trayMenu(id: string): Promise<void> {
  await bridge.post('/__test/tray/menu', { id });
}

test('a microphone muted from the tray and a setting changed in the page are both kept, in either order', async ({ page }) => {
  await page.goto(bridge.page('#/screens'));
  const bump = page.getByRole('switch', { name: /^(Doppelt anstoßen|Double bump)$/ });
  await expect(bump).toBeVisible();
  const start = configToml(agent);
  const bumpBefore = Boolean(start.input?.double_bump);
  const muteBefore = Boolean(start.audio?.mic_to_laptop?.mute);
  await expect(bump).toHaveAttribute('aria-checked', String(bumpBefore));

  // The tray first, the page right after, before the page heard of the tray's change.
  await trayMenu('mute_mic');
  await bump.click();
  await expect.poll(() => configToml(agent).input?.double_bump, { timeout: 60000 }).toBe(!bumpBefore);
  await expect.poll(() => configToml(agent).audio?.mic_to_laptop?.mute, { timeout: 60000 }).toBe(!muteBefore);

  // The page first, with its write still waiting, then the tray.
  await bump.click();
  await trayMenu('mute_mic');
  await expect.poll(() => configToml(agent).audio?.mic_to_laptop?.mute, { timeout: 60000 }).toBe(muteBefore);
  await expect.poll(() => configToml(agent).input?.double_bump, { timeout: 60000 }).toBe(bumpBefore);
  // Neither write undid the other once everything settled.
  await expect(bump).toHaveAttribute('aria-checked', String(bumpBefore));
  const end = configToml(agent);
  expect([end.input?.double_bump ?? false, end.audio?.mic_to_laptop?.mute ?? false]).toEqual([bumpBefore, muteBefore]);
});
