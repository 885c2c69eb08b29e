import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { expect, test } from '@playwright/test';
import { Agent, freeUdpPort } from './lib/agent';
import { Bridge } from './lib/bridge';

// A PC and a laptop agent, paired beforehand, in session on loopback; the PC's app shows them.
const app = process.env.CV_APP;
const agentProgram = process.env.CV_AGENT;
const pairRoots = process.env.CV_PAIR_ROOTS;
test.skip(!app || !agentProgram || !pairRoots, 'corvane-app (whose bridge these tests drive), corvane-agent or cv-pair-roots is not built');

const agents: Agent[] = [];
let bridge: Bridge;

function role(name: string, pc: boolean, port: number): string {
  const r = pc ? 'input_source = true\nheadset_sink = true\nstream_source = false\n' : 'input_source = false\nheadset_sink = false\nstream_source = true\n';
  return `schema_version = 1\n\n[device]\nname = "${name}"\n${r}onboarding_done = true\n\n[network]\nport = ${port}\n`;
}

test.beforeAll(async () => {
  const pc = new Agent(agentProgram!);
  const laptop = new Agent(agentProgram!);
  agents.push(pc, laptop);
  pc.port = await freeUdpPort();
  laptop.port = await freeUdpPort();
  pc.preset(role('PC', true, pc.port));
  laptop.preset(role('Laptop', false, laptop.port));
  const r = spawnSync(pairRoots!, [join(pc.root, 'data'), String(pc.port), 'PC', join(laptop.root, 'data'), String(laptop.port), 'Laptop'], { encoding: 'utf8', timeout: 60000 });
  expect(r.status, r.stderr).toBe(0);
  await pc.start();
  await laptop.start();
  await expect
    .poll(async () => (await pc.request({ type: 'get_state' })).connection.state, { timeout: 90000 })
    .toBe('connected');
  bridge = new Bridge(app!, pc);
  await bridge.start();
});
test.afterAll(async () => {
  await bridge?.stop();
  for (const a of agents) await a.stop();
});

test('the flyout shows the partner and lets focus mode start while it does not run', async ({ page }) => {
  await page.goto(bridge.page('#/flyout'));
  await expect(page.getByText(/^(Verbunden mit|Connected to) Laptop · [\d.,]+ ms$/)).toBeVisible();
  const state = await agents[0]!.request({ type: 'get_state' });
  // Focus mode does not run: the agent reports it as not enabled, and starting it must be possible.
  expect(state.features.focus.enabled).toBe(false);
  test.skip(state.features.focus.state === 'unavailable', 'focus mode is unavailable on this agent');
  await expect(page.getByRole('button', { name: /^(Fokusmodus starten|Start focus mode)$/ })).toBeEnabled();
});

test('the navigation shows the live connection', async ({ page }) => {
  await page.goto(bridge.page('#/dashboard'));
  await expect(page.locator('.nav__foot')).toContainText('PC');
  await expect(page.locator('.nav__foot')).toContainText(/Verbunden|Connected/);
});
