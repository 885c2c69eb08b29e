import { expect, test, type BrowserContext, type Page } from '@playwright/test';
import { Agent, UiPipe, freeUdpPort } from './lib/agent';
import { Bridge, openPage } from './lib/bridge';
import { peersToml } from './lib/oracle';

// Two installations that finished their onboarding but know nothing of each other, each with
// its own app bridge and its own browser context: they pair through the settings' dialog.
const app = process.env.CV_APP;
const agentProgram = process.env.CV_AGENT;
test.skip(!app || !agentProgram, 'corvane-app (whose bridge these tests drive) or corvane-agent is not built');

function role(name: string, pc: boolean, port: number): string {
  const r = pc ? 'input_source = true\nheadset_sink = true\nstream_source = false\n' : 'input_source = false\nheadset_sink = false\nstream_source = true\n';
  return `schema_version = 1\n\n[device]\nname = "${name}"\n${r}onboarding_done = true\n\n[network]\nport = ${port}\n`;
}

const agents: Agent[] = [];
const bridges: Bridge[] = [];
const contexts: BrowserContext[] = [];

test.beforeAll(async () => {
  for (const [name, pc] of [['Schreibtisch', true], ['Notebook', false]] as const) {
    const a = new Agent(agentProgram!);
    a.port = await freeUdpPort();
    a.preset(role(name, pc, a.port));
    agents.push(a);
  }
  for (const a of agents) await a.start();
  for (const a of agents) {
    const b = new Bridge(app!, a);
    await b.start();
    bridges.push(b);
  }
});
test.afterAll(async () => {
  for (const c of contexts) await c.close().catch(() => {});
  for (const b of bridges) await b.stop();
  for (const a of agents) await a.stop();
});

/** Pastes text into an element the way the browser delivers a paste from the clipboard. */
async function paste(page: Page, selector: string, text: string): Promise<void> {
  await page.locator(selector).focus();
  await page.locator(selector).evaluate((el, t) => {
    const data = new DataTransfer();
    data.setData('text/plain', t);
    el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  }, text);
}

const boxes = (page: Page) => page.getByRole('textbox', { name: /^Ziffer [1-6]$/ });

test('a code shown on one page and pasted with dashes and blanks on the other pairs both; a wrong code shows the agent text first', async ({ browser }) => {
  test.setTimeout(240_000);
  const [pcAgent, laptopAgent] = agents as [Agent, Agent];
  const [pcBridge, laptopBridge] = bridges as [Bridge, Bridge];
  const pcId: string = (await pcAgent.request({ type: 'get_state' })).device.id;
  const laptopId: string = (await laptopAgent.request({ type: 'get_state' })).device.id;

  // Page A: the PC shows a code in the pairing dialog of its settings.
  const a = await openPage(browser, pcBridge, '#/settings', contexts);
  await a.getByRole('button', { name: 'Neues Gerät koppeln' }).click();
  await expect(a.getByRole('tab', { name: 'Code hier anzeigen' })).toHaveAttribute('aria-selected', 'true');
  const shown = a.locator('.code-digits');
  await expect(shown).toHaveAttribute('aria-label', /^\d \d \d \d \d \d$/, { timeout: 30000 });
  const code = (await shown.getAttribute('aria-label'))!.replace(/ /g, '');
  // The agent holds the same window the page shows.
  expect((await pcAgent.request({ type: 'get_state' })).pairing.code).toBe(code);
  await expect(a.getByText(/^Gültig für noch [0-2]:\d\d$/)).toBeVisible();

  // Page B: the laptop enters A's address by hand.
  const b = await openPage(browser, laptopBridge, '#/settings', contexts);
  await b.getByRole('button', { name: 'Neues Gerät koppeln' }).click();
  await expect(b.getByRole('tab', { name: 'Code hier eingeben' })).toHaveAttribute('aria-selected', 'true');
  await b.getByRole('button', { name: 'Adresse von Hand eingeben' }).click();
  await b.getByRole('textbox', { name: 'Adresse von Hand eingeben' }).fill(`127.0.0.1:${pcAgent.port}`);
  await expect(b.getByText('Sechsstelliger Code')).toBeVisible();

  // A wrong code first: the agent's own text under the boxes, and the boxes empty again.
  const results: any[] = [];
  const watcher = await UiPipe.connect(laptopAgent.socket);
  watcher.onPush((p) => {
    if (p?.type === 'event' && p.event?.kind === 'pairing_result') results.push(p.event);
  });
  try {
    const wrong = String((Number(code) + 1) % 1000000).padStart(6, '0');
    await paste(b, '[aria-label="Ziffer 1"]', `${wrong.slice(0, 3)}-${wrong.slice(3)}`);
    const alert = b.getByRole('alert');
    await expect(alert).toBeVisible({ timeout: 60000 });
    await expect.poll(() => results.length, { timeout: 30000 }).toBeGreaterThan(0);
    expect(results[0].ok).toBe(false);
    await expect(alert).toHaveText(results[0].message);
    for (const box of await boxes(b).all()) await expect(box).toHaveValue('');
    await expect(b.getByRole('button', { name: 'Koppeln' })).toBeDisabled();
  } finally {
    watcher.close();
  }

  // The right code, with dashes and blanks around and between its digits: it fills the six boxes
  // and goes out at once.
  await paste(b, '[aria-label="Ziffer 1"]', ` ${code.slice(0, 2)} - ${code.slice(2, 4)}-${code.slice(4)} `);
  await expect(b.getByText(/^Gekoppelt mit Schreibtisch$/)).toBeVisible({ timeout: 60000 });
  await expect(a.getByText(/^Gekoppelt mit Notebook$/)).toBeVisible({ timeout: 60000 });

  // Both agents stored the other.
  await expect.poll(() => (peersToml(pcAgent).peer ?? []).map((p: any) => [p.id, p.name]), { timeout: 30000 }).toEqual([[laptopId, 'Notebook']]);
  await expect.poll(() => (peersToml(laptopAgent).peer ?? []).map((p: any) => [p.id, p.name]), { timeout: 30000 }).toEqual([[pcId, 'Schreibtisch']]);

  // Both dashboards read connected once the session is up.
  for (const page of [a, b]) {
    await page.keyboard.press('Escape');
    await page.goto('about:blank');
  }
  await a.goto(pcBridge.page('#/dashboard'));
  await b.goto(laptopBridge.page('#/dashboard'));
  for (const page of [a, b]) await expect(page.locator('.pair-graphic__badge')).toContainText('Verbunden', { timeout: 90000 });
});
