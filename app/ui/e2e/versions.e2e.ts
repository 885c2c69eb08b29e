import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test, type BrowserContext, type Page } from '@playwright/test';
import { Agent, freeUdpPort, pairAndConnect } from './lib/agent';
import { Bridge, openPage } from './lib/bridge';
import { ofType, watchRequests, type Sent } from './lib/oracle';

// Two agents of different versions in session, as after an update of one side: the PC runs the
// normal build, the laptop the test-only agent that reports "9.9.9-test". Each side's app shows
// the mixed versions from its own side.
const app = process.env.CV_APP;
const agentProgram = process.env.CV_AGENT;
const otherProgram = process.env.CV_AGENT_OTHER_VERSION;
const pairRoots = process.env.CV_PAIR_ROOTS;
test.skip(
  !app || !agentProgram || !otherProgram || !pairRoots,
  'corvane-app (whose bridge these tests drive), corvane-agent, corvane-agent-other-version or cv-pair-roots is not built',
);

/** The version a program says it is, from its own command line. */
function programVersion(program: string): string {
  const r = spawnSync(program, ['--version'], { encoding: 'utf8', timeout: 30000 });
  if (r.status !== 0) throw new Error(`${program} --version: ${r.stderr}`);
  const m = /^corvane-agent (\S+)\n$/.exec(r.stdout);
  if (!m) throw new Error(`${program} --version: ${r.stdout}`);
  return m[1]!;
}

function preset(a: Agent, name: string, pc: boolean, extra = ''): void {
  const roles = pc ? 'input_source = true\nheadset_sink = true\nstream_source = false\n' : 'input_source = false\nheadset_sink = false\nstream_source = true\n';
  a.preset(`schema_version = 1\n\n[device]\nname = "${name}"\n${roles}onboarding_done = true\n\n[network]\nport = ${a.port}\n${extra}`);
}

const agents: Agent[] = [];
const bridges: Bridge[] = [];
const contexts: BrowserContext[] = [];
let pcVersion = '';
let laptopVersion = '';
let pcPage: Page;
let laptopPage: Page;
let pcSent: Sent[] = [];
let laptopSent: Sent[] = [];

test.beforeAll(async ({ browser }) => {
  test.setTimeout(180_000);
  pcVersion = programVersion(agentProgram!);
  laptopVersion = programVersion(otherProgram!);
  expect(laptopVersion).toBe('9.9.9-test');
  expect(pcVersion).not.toBe(laptopVersion);
  const pc = new Agent(agentProgram!);
  const laptop = new Agent(otherProgram!);
  agents.push(pc, laptop);
  pc.port = await freeUdpPort();
  laptop.port = await freeUdpPort();
  // The PC asks before it installs what the laptop pushes, so that an offer shows as a prompt
  // and declining it leaves both agents as they were.
  preset(pc, 'PC', true, '\n[update]\nallow_partner_install = false\n');
  preset(laptop, 'Laptop', false);
  await pairAndConnect(pairRoots!, pc, laptop);
  for (const a of agents) {
    const b = new Bridge(app!, a);
    bridges.push(b);
    await b.start();
  }
  pcPage = await openPage(browser, bridges[0]!, '#/dashboard', contexts, (p) => (pcSent = watchRequests(p)));
  laptopPage = await openPage(browser, bridges[1]!, '#/dashboard', contexts, (p) => (laptopSent = watchRequests(p)));
});
test.afterAll(async () => {
  for (const c of contexts) await c.close().catch(() => {});
  for (const b of bridges) await b.stop();
  for (const a of agents) await a.stop();
});

const banner = (page: Page) => page.locator('.banner', { hasText: 'Beide Geräte aktualisieren' });
/** The PC is the older side: it may fetch the laptop's version. */
const pullButton = () => banner(pcPage).getByRole('button', { name: 'Auf 9.9.9-test aktualisieren' });
/** The laptop is the newer side: it may update the PC. */
const pushButton = () => banner(laptopPage).getByRole('button', { name: 'PC aktualisieren' });

test('each side shows the mixed-version banner with its own and the partner version, and the update it can run', async () => {
  // What the agents report is what the programs say they are.
  const [pc, laptop] = agents as [Agent, Agent];
  const pcState = await pc.request({ type: 'get_state' });
  expect([pcState.device.version, pcState.connection.peer_version]).toEqual([pcVersion, laptopVersion]);
  await expect.poll(async () => (await laptop.request({ type: 'get_state' })).connection.peer_version, { timeout: 60000 }).toBe(pcVersion);

  for (const [page, own, peer] of [[pcPage, pcVersion, laptopVersion], [laptopPage, laptopVersion, pcVersion]] as const) {
    await expect(banner(page)).toHaveCount(1, { timeout: 60000 });
    await expect(banner(page).locator('.banner__text')).toHaveText(
      `Dieses Gerät hat Version ${own}, das Partnergerät ${peer}. Bei gemischten Versionen können Funktionen fehlen.`,
    );
    await expect(banner(page).getByRole('button', { name: 'Hinweis ausblenden' })).toBeVisible();
    // One button only: the update of the side, not the way to the settings.
    await expect(banner(page).getByRole('button', { name: 'Einstellungen' })).toHaveCount(0);
  }
  await expect(pullButton()).toBeEnabled();
  await expect(pushButton()).toBeEnabled();
});

test('the older side asks the partner for its update; a partner without an installer says why not', async () => {
  await expect(pullButton()).toBeEnabled({ timeout: 60000 });
  const before = ofType(pcSent, 'request_partner_update').length;
  await pullButton().click();
  await expect.poll(() => ofType(pcSent, 'request_partner_update').slice(before).map((s) => [s.req, s.reply?.ok ?? null]), { timeout: 30000 }).toEqual([[{ type: 'request_partner_update' }, true]]);
  // The laptop has no installer of its own version, and answers so; the PC page shows it.
  await expect(pcPage.locator('.toast--error').filter({ hasText: 'Update von Laptop nicht möglich: Für Version 9.9.9-test liegt kein Installer vor.' })).toBeVisible({ timeout: 60000 });
});

test('the newer side offers a picked installer to the partner, busy until the partner declines it', async () => {
  const laptop = agents[1]!;
  const dir = join(laptop.root, 'installers');
  mkdirSync(dir, { recursive: true });
  const file = join(dir, 'Corvane-Setup-9.9.9.exe');
  writeFileSync(file, Buffer.alloc(1_500_000, 7));
  await expect(pushButton()).toBeEnabled({ timeout: 60000 });
  // The laptop has no installer stored: the button asks for one in the file dialog.
  await bridges[1]!.post('/__test/dialog', { paths: [file] });
  const before = ofType(laptopSent, 'offer_partner_update').length;
  await pushButton().click();
  await expect.poll(() => ofType(laptopSent, 'offer_partner_update').slice(before).map((s) => s.reply?.ok ?? null), { timeout: 30000 }).toEqual([true]);
  expect(ofType(laptopSent, 'offer_partner_update')[before]!.req).toEqual({ type: 'offer_partner_update', path: file, version: '9.9.9', install: true });
  // While the PC has not answered, the laptop's button shows the update under way.
  await expect(pushButton()).toHaveAttribute('aria-busy', 'true');
  const offer = pcPage.getByRole('dialog', { name: 'Update angeboten' });
  await expect(offer).toBeVisible({ timeout: 60000 });
  await expect(offer).toContainText('Das Gerät Laptop bietet Version 9.9.9 an (1,5 MB). Installieren?');
  await offer.getByRole('button', { name: 'Ablehnen' }).click();
  await expect(offer).toBeHidden();
  await expect(laptopPage.getByText('Der Partner hat das Update abgelehnt.', { exact: true })).toBeVisible({ timeout: 30000 });
  await expect(pushButton()).toBeEnabled();
  await expect(pushButton()).not.toHaveAttribute('aria-busy', 'true');
});

test('dismissed, the banner stays away on that page across routes and new states; the partner page keeps its own', async () => {
  const pc = agents[0]!;
  await expect(pcPage.locator('#page-title')).toHaveText('Übersicht');
  await expect(banner(pcPage)).toHaveCount(1);
  await banner(pcPage).getByRole('button', { name: 'Hinweis ausblenden' }).click();
  await expect(banner(pcPage)).toHaveCount(0);
  // A new state from the agent: the clipboard chip the dashboard shows follows the change.
  const chip = pcPage.getByRole('switch', { name: /^Zwischenablage:/ });
  const was = (await chip.getAttribute('aria-checked')) === 'true';
  await chip.click();
  await expect(chip).toHaveAttribute('aria-checked', String(!was));
  await expect.poll(async () => (await pc.request({ type: 'get_config' })).clipboard.send).toBe(!was);
  await chip.click();
  await expect(chip).toHaveAttribute('aria-checked', String(was));
  // Another route and back.
  await pcPage.getByRole('button', { name: 'Einstellungen' }).click();
  await expect(pcPage.locator('#page-title')).toHaveText('Einstellungen');
  await pcPage.getByRole('button', { name: 'Übersicht' }).click();
  await expect(pcPage.locator('#page-title')).toHaveText('Übersicht');
  await expect(banner(pcPage)).toHaveCount(0);
  // Nor does the agent's own mismatch warning take its place.
  await expect(pcPage.locator('.banner', { hasText: 'Bitte beide Geräte aktualisieren' })).toHaveCount(0);
  await expect(banner(laptopPage)).toHaveCount(1);
});
