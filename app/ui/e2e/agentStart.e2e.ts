import { expect } from '@playwright/test';
import { test } from './fixtures';
import { Agent } from './lib/agent';
import { Bridge, openPage } from './lib/bridge';

// The desktop app through its bridge with no agent to reach and none it could start (there is no
// agent program beside the app): the page shows the failed start, also when it connects after the
// app announced it, and keeps showing it after the app's "starting" window has run out.
const app = process.env.CV_APP;
const agentProgram = process.env.CV_AGENT;
test.skip(!app || !agentProgram, 'corvane-app (whose bridge these tests drive) or corvane-agent is not built');

const FAILED = {
  'de-DE': 'Der Agent konnte nicht gestartet werden. Installiere Corvane neu oder starte „corvane-agent.exe“ im Programmordner von Hand.',
  'en-US': 'The agent could not be started. Reinstall Corvane or start “corvane-agent.exe” from the program folder by hand.',
} as const;
const STARTING = /Der Agent wird gestartet|Starting the agent/;

let agent: Agent;
let bridge: Bridge;
let began = 0;

test.beforeAll(async () => {
  // Only its environment: its pipe never appears.
  agent = new Agent(agentProgram!);
  bridge = new Bridge(app!, agent);
  began = Date.now();
  await bridge.start();
});
test.afterAll(async () => {
  await bridge?.stop();
});

test('a failed agent start is shown, to a page that connects late too, and stays after 20 s', async ({ browser }) => {
  test.setTimeout(60_000);
  const contexts: import('@playwright/test').BrowserContext[] = [];
  try {
    for (const locale of ['de-DE', 'en-US'] as const) {
      const c = await browser.newContext({ locale, viewport: { width: 1100, height: 720 } });
      contexts.push(c);
      const page = await c.newPage();
      await page.goto(bridge.page('#/dashboard'));
      await expect(page.locator('.offline__line')).toHaveText(FAILED[locale]);
      await expect(page.getByText(STARTING)).toHaveCount(0);
    }
    // Past the 20 s in which the app still counts the failed attempt as a start under way.
    const wait = 22_000 - (Date.now() - began);
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
    const late = await openPage(browser, bridge, '#/dashboard', contexts);
    await expect(late.locator('.offline__line')).toHaveText(FAILED['de-DE']);
    for (const c of contexts.slice(0, 2)) {
      await expect(c.pages()[0]!.locator('.offline__line')).toHaveText(/konnte nicht gestartet|could not be started/);
    }
  } finally {
    for (const c of contexts) await c.close();
  }
});
