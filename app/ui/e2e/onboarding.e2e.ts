import { expect, test } from '@playwright/test';
import { Agent } from './lib/agent';
import { Bridge } from './lib/bridge';
import { configToml } from './lib/oracle';

// A fresh installation through the desktop app's bridge: the wizard, judged by config.toml.
const app = process.env.CV_APP;
const agentProgram = process.env.CV_AGENT;
test.skip(!app || !agentProgram, 'corvane-app (whose bridge these tests drive) or corvane-agent is not built');
test.use({ locale: 'de-DE' });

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

test('a fresh agent shows the wizard; the laptop, the pair step skipped and finished, is stored as such', async ({ page }) => {
  await page.goto(bridge.page(''));
  const next = () => page.getByRole('button', { name: 'Weiter' }).click();
  await page.getByRole('button', { name: 'Los geht’s' }).click();
  const name = page.getByRole('textbox', { name: 'Gerätename' });
  await expect(name).not.toHaveValue('');
  await name.fill('Notebook');
  await next();
  await page.getByRole('radio', { name: /Nein, das ist mein Laptop/ }).click();
  await next();
  await expect(page.getByText('Schritt 3 von 5')).toBeVisible();
  // Leaving the role step wrote the roles.
  await expect.poll(() => configToml(agent).device?.stream_source).toBe(true);
  await page.reload();
  await expect(page.getByText('Schritt 3 von 5')).toBeVisible();
  await expect(page.getByRole('tab', { name: 'Code hier eingeben' })).toHaveAttribute('aria-selected', 'true');
  await page.getByRole('button', { name: 'Später' }).click();
  await next();
  await expect(page.getByRole('heading', { name: 'Ton einrichten' })).toBeVisible();
  await next();
  await expect(page.getByRole('heading', { name: 'Fast fertig' })).toBeVisible();
  await page.getByRole('button', { name: 'Corvane öffnen' }).click();
  await expect(page.locator('#page-title')).toHaveText('Übersicht');
  await expect.poll(() => configToml(agent).device?.onboarding_done).toBe(true);
  expect(configToml(agent).device).toMatchObject({ name: 'Notebook', onboarding_done: true, input_source: false, stream_source: true });
});
