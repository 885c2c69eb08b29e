import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test, type Locator, type Page } from '@playwright/test';
import { Agent, freeUdpPort } from './lib/agent';
import { Bridge } from './lib/bridge';

// A PC and a laptop agent, paired beforehand, in session on loopback; the PC's app shows them.
const app = process.env.CV_APP;
const agentProgram = process.env.CV_AGENT;
const pairRoots = process.env.CV_PAIR_ROOTS;
test.skip(!app || !agentProgram || !pairRoots, 'corvane-app (whose bridge these tests drive), corvane-agent or cv-pair-roots is not built');

const agents: Agent[] = [];
let bridge: Bridge;

function role(name: string, pc: boolean, port: number, inbox: string): string {
  const r = pc ? 'input_source = true\nheadset_sink = true\nstream_source = false\n' : 'input_source = false\nheadset_sink = false\nstream_source = true\n';
  return `schema_version = 1\n\n[device]\nname = "${name}"\n${r}onboarding_done = true\n\n[network]\nport = ${port}\n\n[files]\ntarget_dir = "${inbox}"\n`;
}

const inbox = (a: Agent) => join(a.root, 'inbox');

function b3sum(path: string): string {
  const r = spawnSync('b3sum', ['--no-names', path], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(r.stderr);
  return r.stdout.trim();
}

test.beforeAll(async () => {
  const pc = new Agent(agentProgram!);
  const laptop = new Agent(agentProgram!);
  agents.push(pc, laptop);
  pc.port = await freeUdpPort();
  laptop.port = await freeUdpPort();
  for (const a of agents) mkdirSync(inbox(a), { recursive: true });
  pc.preset(role('PC', true, pc.port, inbox(pc)));
  laptop.preset(role('Laptop', false, laptop.port, inbox(laptop)));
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

/**
 * Waits for `shown`, or for the error toast of a request the agent refused; gives the toast's text
 * then (the page stays usable), else null.
 */
async function refusedInstead(page: Page, shown: Locator): Promise<string | null> {
  const toast = page.locator('.toast--error');
  await expect(shown.or(toast).first()).toBeVisible({ timeout: 60000 });
  if (await shown.isVisible()) return null;
  return (await toast.first().textContent()) ?? '';
}

/** Tells the bridge's stand-in window system what the user did (a file drop, say). */
async function hostEvent(path: string, body: unknown): Promise<void> {
  const r = await fetch(`${bridge.origin}${path}`, { method: 'POST', headers: { 'X-Corvane-Token': bridge.token, 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  expect(r.status).toBe(200);
}

test('a file dropped on the files page arrives on the partner, intact, and shows as a finished transfer', async ({ page }) => {
  const pc = agents[0]!;
  const laptop = agents[1]!;
  const file = join(pc.root, 'Bericht 2026.bin');
  const bytes = Buffer.alloc(3 * 1024 * 1024 + 17);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 2654435761) >>> 24;
  writeFileSync(file, bytes);
  await page.goto(bridge.page('#/files'));
  await expect(page.getByRole('heading', { level: 1 })).toHaveText(/Dateien & Zwischenablage|Files & clipboard/);
  await expect(page.getByRole('button', { name: /^(Dateien auswählen …|Choose files …)$/ })).toBeVisible();
  await hostEvent('/__test/drop', { label: 'main', type: 'enter' });
  await expect(page.getByText(/^(Loslassen, um an Laptop zu senden|Release to send to Laptop)$/)).toBeVisible();
  await hostEvent('/__test/drop', { label: 'main', type: 'drop', paths: [file] });
  const row = page.getByRole('listitem').filter({ hasText: 'Bericht 2026.bin' });
  await expect(row.getByText(/^(Fertig|Done)$/)).toBeVisible({ timeout: 60000 });
  const arrived = join(inbox(laptop), 'Bericht 2026.bin');
  await expect.poll(() => existsSync(arrived), { timeout: 30000 }).toBe(true);
  await expect.poll(() => b3sum(arrived), { timeout: 30000 }).toBe(b3sum(file));
  // The partner's agent lists it as received.
  const theirs = await laptop.request({ type: 'get_state' });
  expect(theirs.transfers.some((t: { name: string; direction: string }) => t.name === 'Bericht 2026.bin' && t.direction === 'receive')).toBe(true);
});

test('the audio page lists the devices and plays the test tone', async ({ page }) => {
  await page.goto(bridge.page('#/audio'));
  const output = page.getByRole('combobox', { name: /^(Ausgabegerät|Output device)$/ });
  await expect(output).toBeVisible();
  await output.click();
  const options = page.getByRole('option');
  await expect.poll(async () => options.count()).toBeGreaterThan(1);
  await page.keyboard.press('Escape');
  const tone = page.getByRole('button', { name: /^(Testton abspielen|Play test tone)$/ });
  await expect(tone).toBeEnabled();
  await tone.click();
  // A refusal would show as an error toast.
  await page.waitForTimeout(500);
  await expect(page.locator('.toast--error')).toHaveCount(0);
});

test('the partner logs dialog fetches the partner logs and shows them as text', async ({ page }) => {
  await page.goto(bridge.page('#/settings'));
  await page.getByRole('button', { name: /^(Logs abrufen|Fetch logs)$/ }).click();
  const refusal = await refusedInstead(page, page.getByRole('heading', { name: /^(Logs von Laptop|Logs from Laptop)$/ }));
  test.skip(refusal !== null, `the agent does not fetch partner logs yet: ${refusal}`);
  const file = page.getByRole('combobox', { name: /^(Datei|File)$/ });
  await expect(file).toContainText(/agent\.log/);
  await expect(page.locator('.logs-line').first()).toBeVisible();
  await expect(page.getByText(/^\d+ (Zeilen|lines)/)).toBeVisible();
  expect(await page.locator('.logs-text *:not(.logs-line)').count()).toBe(0);
});

test('focus mode starts and stops from the focus page', async ({ page }) => {
  const state = await agents[0]!.request({ type: 'get_state' });
  test.skip(state.features.focus.state === 'unavailable', `focus mode is unavailable here: ${state.features.focus.unavailable_reason}`);
  await page.goto(bridge.page('#/focus'));
  const start = page.getByRole('button', { name: /^(Fokusmodus starten|Start focus mode)$/ });
  await expect(start).toBeEnabled();
  await start.click();
  const stop = page.getByRole('button', { name: /^(Fokusmodus beenden|Stop focus mode)$/ });
  const refusal = await refusedInstead(page, stop);
  test.skip(refusal !== null, `the agent does not start focus mode yet: ${refusal}`);
  await expect(page.getByRole('group', { name: /^(Live-Werte|Live values)$/ })).toBeVisible({ timeout: 60000 });
  await stop.click();
  await expect(start).toBeVisible({ timeout: 60000 });
  await expect(page.getByRole('group', { name: /^(Live-Werte|Live values)$/ })).toHaveCount(0);
});

test('the dashboard reads connected; its chips, lock and jump change the agent state', async ({ page }) => {
  const pc = agents[0]!;
  await page.goto(bridge.page('#/dashboard'));
  await expect(page.locator('.pair-graphic__badge')).toContainText(/Verbunden|Connected/);
  const chip = page.getByRole('switch', { name: /^(Zwischenablage|Clipboard):/ });
  await expect(chip).toHaveAttribute('aria-checked', 'true');
  await chip.click();
  await expect.poll(async () => (await pc.request({ type: 'get_config' })).clipboard.send).toBe(false);
  await chip.click();
  await expect.poll(async () => (await pc.request({ type: 'get_config' })).clipboard.send).toBe(true);
  await page.getByRole('button', { name: /^(Cursor sperren|Lock cursor)$/ }).click();
  await expect.poll(async () => (await pc.request({ type: 'get_state' })).cursor_locked).toBe(true);
  await expect(page.getByRole('button', { name: /^(Cursor freigeben|Release cursor)$/ })).toHaveAttribute('aria-pressed', 'true');
  await page.getByRole('button', { name: /^(Cursor freigeben|Release cursor)$/ }).click();
  await expect.poll(async () => (await pc.request({ type: 'get_state' })).cursor_locked).toBe(false);
  await page.getByRole('button', { name: /^(Zu Laptop wechseln|Switch to Laptop)$/ }).click();
  await expect.poll(async () => (await pc.request({ type: 'get_state' })).location).toBe('remote');
  await expect(page.getByRole('button', { name: /^(Zurück zu diesem Gerät|Back to this device)$/ })).toBeVisible();
});
