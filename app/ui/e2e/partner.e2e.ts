import { spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test, type BrowserContext } from '@playwright/test';
import { Agent, freeUdpPort, pairAndConnect } from './lib/agent';
import { Bridge, openPage } from './lib/bridge';
import { configToml, ofType, watchRequests } from './lib/oracle';

// A PC and a laptop agent, paired beforehand, in session on loopback; the PC's app shows them.
const app = process.env.CV_APP;
const agentProgram = process.env.CV_AGENT;
const pairRoots = process.env.CV_PAIR_ROOTS;
test.skip(!app || !agentProgram || !pairRoots, 'corvane-app (whose bridge these tests drive), corvane-agent or cv-pair-roots is not built');

const agents: Agent[] = [];
let bridge: Bridge;
// The laptop's own app, for the tests that show both sides.
let laptopBridge: Bridge | undefined;
const contexts: BrowserContext[] = [];

function role(name: string, pc: boolean, port: number, inbox: string): string {
  const r = pc ? 'input_source = true\nheadset_sink = true\nstream_source = false\n' : 'input_source = false\nheadset_sink = false\nstream_source = true\n';
  // Focus mode streams the simulated screens with the software encoder: a light stream suits a
  // machine that runs other tests beside this one.
  const focus = '[focus]\ncodec = "h264"\nbitrate_auto = false\nbitrate_kbps = 8000\nfps = 15\n';
  return `schema_version = 1\n\n[device]\nname = "${name}"\n${r}onboarding_done = true\n\n[network]\nport = ${port}\n\n[files]\ntarget_dir = "${inbox}"\n\n${focus}`;
}

const inbox = (a: Agent) => join(a.root, 'inbox');

/**
 * Sets up the simulated machine's one screen before the agent's first start, in the state file
 * its simulated display system keeps in the data folder: the mode shown, and the scale as the
 * steps of the recommended one (scale step 0 is 100 % when the lowest step is 0).
 */
function simScreen(a: Agent, mode: [number, number, number], lowestStep: number): void {
  const dir = join(a.root, 'data', 'data');
  // The virtual display driver's settings folder, which the display system makes on a first start only.
  mkdirSync(join(dir, 'VDDPATH'), { recursive: true });
  const target = 4352;
  const active = [{ source: 0, target, x: 0, y: 0, mode }];
  const state = {
    monitors: [{
      target, tech: 6, connected: true, friendly: 'Built-in Display',
      device_path: '\\\\?\\DISPLAY#SIM0A1C#4&1a2b3c4d&0&UID8388688#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}',
      modes: [[1920, 1080, 60], [1280, 720, 60]], edid_mfg: 19728, edid_product: 7178, dpi_min: lowestStep, dpi_max: 2, dpi_cur: 0,
    }],
    active, database: active, device_problem: 22, device_started: false, store_entry: true, screen_ids: {},
    schemes: { '{381B4222-F694-41F0-9685-FF5BB260DF2E}': [1, 1] }, active_scheme: '{381B4222-F694-41F0-9685-FF5BB260DF2E}',
    query_122: 0, vm_aware_87: false, refuse_set: 0, hang_ms: {}, no_appear: false, scheme_unreadable: false, not_elevated: false, sticky_device: false,
  };
  writeFileSync(join(dir, 'sim-display.json'), JSON.stringify(state));
}

function b3sum(path: string): string {
  const r = spawnSync('b3sum', ['--no-names', path], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(r.stderr);
  return r.stdout.trim();
}

test.beforeAll(async () => {
  // The simulated video stack: the test pattern of each machine's screens, encoded in software.
  const pc = new Agent(agentProgram!, { CORVANE_SIM_VIDEO: '1' });
  const laptop = new Agent(agentProgram!, { CORVANE_SIM_VIDEO: '1' });
  agents.push(pc, laptop);
  pc.port = await freeUdpPort();
  laptop.port = await freeUdpPort();
  for (const a of agents) mkdirSync(inbox(a), { recursive: true });
  pc.preset(role('PC', true, pc.port, inbox(pc)));
  laptop.preset(role('Laptop', false, laptop.port, inbox(laptop)));
  // The laptop's screen differs from the PC's in size and scale: 1280 x 720 at 100 % beside
  // 1920 x 1080 at 125 %.
  simScreen(laptop, [1280, 720, 60], 0);
  await pairAndConnect(pairRoots!, pc, laptop);
  bridge = new Bridge(app!, pc);
  await bridge.start();
});
test.afterAll(async () => {
  for (const c of contexts) await c.close().catch(() => {});
  await laptopBridge?.stop();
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

test('two agents of one build show no mixed-version banner', async ({ page }) => {
  const state = await agents[0]!.request({ type: 'get_state' });
  expect(state.connection.peer_version).toBe(state.device.version);
  await page.goto(bridge.page('#/dashboard'));
  // The partner's version comes in the same state as the session.
  await expect(page.locator('.nav__foot')).toContainText(/Verbunden|Connected/);
  await expect(page.locator('.banner', { hasText: /^(Beide Geräte aktualisieren|Update both devices)/ })).toHaveCount(0);
});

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
  await bridge.post('/__test/drop', { label: 'main', type: 'enter' });
  await expect(page.getByText(/^(Loslassen, um an Laptop zu senden|Release to send to Laptop)$/)).toBeVisible();
  await bridge.post('/__test/drop', { label: 'main', type: 'drop', paths: [file] });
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
  const sent = watchRequests(page);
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
  // The agent takes it: its answer to the page is ok, and no error toast shows.
  await expect.poll(() => ofType(sent, 'play_test_tone').map((s) => s.reply?.ok ?? null), { timeout: 60000 }).toEqual([true]);
  await expect(page.locator('.toast--error')).toHaveCount(0);
});

test('the partner logs dialog fetches the partner logs and shows them as text', async ({ page }) => {
  const laptop = agents[1]!;
  await page.goto(bridge.page('#/settings'));
  await page.getByRole('button', { name: /^(Logs abrufen|Fetch logs)$/ }).click();
  await expect(page.getByRole('heading', { name: /^(Logs von Laptop|Logs from Laptop)$/ })).toBeVisible({ timeout: 60000 });
  const file = page.getByRole('combobox', { name: /^(Datei|File)$/ });
  await expect(file).toContainText(/agent\.log/);
  const first = page.locator('.logs-line').first();
  await expect(first).toBeVisible({ timeout: 60000 });
  await expect(page.getByText(/^\d+ (Zeilen|lines)/)).toBeVisible();
  expect(await page.locator('.logs-text *:not(.logs-line)').count()).toBe(0);
  // What the page shows is the laptop's own log: its first line stands in the laptop's log folder.
  const shown = (await first.textContent())!.trim();
  expect(shown.length).toBeGreaterThan(0);
  expect(agentLogText(laptop)).toContain(shown);
});

const sha256 = (path: string) => createHash('sha256').update(readFileSync(path)).digest('hex');

/** An installer as the releases name it (the version is read from the name), of random bytes. */
function installer(a: Agent, version: string, size: number): string {
  const dir = join(a.root, 'installers');
  mkdirSync(dir, { recursive: true });
  const file = join(dir, `Corvane-Setup-${version}.exe`);
  writeFileSync(file, randomBytes(size));
  return file;
}

test('an installer sent from the PC settings is offered on the laptop page; accepted it lands in the laptop Updates folder and its prompt starts it; declined the PC is told', async ({ browser }) => {
  test.setTimeout(240_000);
  const [pc, laptop] = agents as [Agent, Agent];
  if (!laptopBridge) {
    laptopBridge = new Bridge(app!, laptop);
    await laptopBridge.start();
  }
  let pcSent: ReturnType<typeof watchRequests> = [];
  let laptopSent: ReturnType<typeof watchRequests> = [];
  const pcPage = await openPage(browser, bridge, '#/settings', contexts, (p) => (pcSent = watchRequests(p)));
  const laptopPage = await openPage(browser, laptopBridge, '#/dashboard', contexts, (p) => (laptopSent = watchRequests(p)));
  const sendButton = pcPage.getByRole('button', { name: 'Installer an Partnergerät senden …' });
  await expect(sendButton).toBeEnabled({ timeout: 60000 });
  const offerDialog = laptopPage.getByRole('dialog', { name: 'Update angeboten' });
  const readyDialog = laptopPage.getByRole('dialog', { name: 'Update empfangen' });
  const updates = join(laptop.root, 'data', 'data', 'Updates');

  /** The user on the PC picks the file in the settings' file dialog; the page offers it as it is. */
  const offer = async (file: string, version: string) => {
    const before = ofType(pcSent, 'offer_partner_update').length;
    await pcPage.bringToFront();
    await bridge.post('/__test/dialog', { paths: [file] });
    await sendButton.click();
    await expect.poll(() => ofType(pcSent, 'offer_partner_update').slice(before).map((s) => s.reply?.ok ?? null), { timeout: 30000 }).toEqual([true]);
    expect(ofType(pcSent, 'offer_partner_update')[before]!.req).toEqual({ type: 'offer_partner_update', path: file, version });
    await laptopPage.bringToFront();
  };
  const answers = () => ofType(laptopSent, 'answer_partner_update');

  // Accepted: the laptop page asks with the PC name, the version and the size in decimal units.
  const good = installer(pc, '9.8.7', 2_400_000);
  await offer(good, '9.8.7');
  await expect(offerDialog).toBeVisible({ timeout: 60000 });
  await expect(offerDialog).toContainText('Das Gerät PC bietet Version 9.8.7 an (2,4 MB). Installieren?');
  await offerDialog.getByRole('button', { name: 'Annehmen' }).click();
  await expect(offerDialog).toBeHidden();
  await expect.poll(() => answers().map((s) => [s.req, s.reply?.ok ?? null])).toEqual([[{ type: 'answer_partner_update', accept: true }, true]]);
  // The file came over and was checked: the agent tells the page, which offers to start it.
  await expect(readyDialog).toBeVisible({ timeout: 90000 });
  await expect(readyDialog).toContainText('Version 9.8.7 wurde empfangen und geprüft. Jetzt starten? Corvane wird dafür kurz beendet.');
  const landed = join(updates, 'Corvane-Setup-9.8.7.exe');
  expect(existsSync(landed)).toBe(true);
  expect(sha256(landed)).toBe(sha256(good));
  await readyDialog.getByRole('button', { name: 'Installer starten' }).click();
  await expect(readyDialog).toBeHidden();
  // The laptop's app started the received file, not the PC's.
  expect((await laptopBridge.state()).started).toContainEqual({ start: landed, args: [] });
  await expect(laptopPage.locator('.toast--error')).toHaveCount(0);

  // Declined, by its button or by Escape: the agent forgets the offer, nothing comes over, and
  // the PC page tells its user.
  const declined = pcPage.getByText('Der Partner hat das Update abgelehnt.', { exact: true });
  for (const [version, how] of [['9.8.8', 'button'], ['9.8.9', 'Escape']] as const) {
    const count = answers().length;
    await expect(declined).toHaveCount(0);
    await offer(installer(pc, version, 1_000_000), version);
    await expect(offerDialog).toBeVisible({ timeout: 60000 });
    await expect(offerDialog).toContainText(`Das Gerät PC bietet Version ${version} an (1,0 MB). Installieren?`);
    if (how === 'button') await offerDialog.getByRole('button', { name: 'Ablehnen' }).click();
    else await laptopPage.keyboard.press('Escape');
    await expect(offerDialog, how).toBeHidden();
    await expect.poll(() => answers().slice(count).map((s) => [s.req, s.reply?.ok ?? null]), { message: how }).toEqual([[{ type: 'answer_partner_update', accept: false }, true]]);
    await expect(declined, how).toBeVisible({ timeout: 30000 });
    await expect(laptop.request({ type: 'answer_partner_update', accept: true }), how).rejects.toThrow('Kein Update-Angebot vorhanden');
    await expect(readyDialog, how).toBeHidden();
    expect(existsSync(join(updates, `Corvane-Setup-${version}.exe`)), how).toBe(false);
  }
});

test('focus mode starts from the focus page, shows the live statistics of its stream, and stops', async ({ page }) => {
  test.setTimeout(300_000);
  const [pc, laptop] = agents as [Agent, Agent];
  const focusOf = async (a: Agent) => (await a.request({ type: 'get_state' })).features.focus;
  await expect.poll(async () => (await focusOf(pc)).state, { timeout: 60000 }).not.toBe('unavailable');
  await page.goto(bridge.page('#/focus'));
  const start = page.getByRole('button', { name: /^(Fokusmodus starten|Start focus mode)$/ });
  await expect(start).toBeEnabled({ timeout: 60000 });
  await start.click();
  const stop = page.getByRole('button', { name: /^(Fokusmodus beenden|Stop focus mode)$/ });
  await expect(stop).toBeVisible({ timeout: 90000 });
  await expect.poll(async () => (await focusOf(pc)).phase, { timeout: 90000 }).toBe('streaming');
  await expect.poll(async () => (await focusOf(laptop)).phase, { timeout: 90000 }).toBe('streaming');
  const live = page.getByRole('group', { name: /^(Live-Werte|Live values)$/ });
  await expect(live).toBeVisible({ timeout: 90000 });
  // The figures are the agent's: the frame rate on the page is one the PC reports, and above
  // zero once pictures flow.
  const fps = live.locator('.facts__pair', { hasText: /^(Bildrate|Frame rate)/ }).locator('dd');
  await expect
    .poll(
      async () => {
        const before = (await focusOf(pc)).stats?.fps;
        const onPage = Number(await fps.textContent());
        const after = (await focusOf(pc)).stats?.fps;
        return onPage > 0 && (onPage === before || onPage === after);
      },
      { timeout: 120000, intervals: [250] },
    )
    .toBe(true);
  await expect(live.locator('.facts__pair', { hasText: /^Bitrate/ }).locator('dd')).toHaveText(/^\d+ Mbit\/s$/);
  await stop.click();
  await expect(start).toBeVisible({ timeout: 90000 });
  await expect(live).toHaveCount(0);
  await expect.poll(async () => (await focusOf(pc)).phase, { timeout: 90000 }).toBe('off');
  await expect.poll(async () => (await focusOf(laptop)).phase, { timeout: 90000 }).toBe('off');
});

/** The laptop's log files, all of them read as one text. */
function agentLogText(a: Agent): string {
  const dir = join(a.root, 'data', 'data', 'logs');
  if (!existsSync(dir)) return '';
  return readdirSync(dir)
    // Daily files: "agent.log.2026-12-14" and the like.
    .filter((n) => /\.log(\.|$)/.test(n))
    .map((n) => readFileSync(join(dir, n), 'utf8'))
    .join('\n');
}

/** Layout units of a screen row, as the input router counts them (96-DPI pixels). */
const units = (px: number, dpi: number) => Math.round((px * 96) / Math.max(dpi, 48));

interface Placed {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** Where config.toml puts the single screen of each device, with its size in layout units. */
async function storedLayout(pc: Agent): Promise<{ revision: number; pc: Placed; laptop: Placed; side: string }> {
  const state = await pc.request({ type: 'get_state' });
  const pcId: string = state.device.id;
  const layout = configToml(pc).layout ?? {};
  const place = (own: boolean): Placed => {
    const s = state.screens.screens.find((r: any) => (r.device_id === pcId) === own);
    const p = (layout.placement ?? []).find((q: any) => q.device_id === s.device_id && q.screen_id === s.id);
    return { x: p?.x ?? NaN, y: p?.y ?? NaN, w: units(s.w, s.dpi), h: units(s.h, s.dpi) };
  };
  return { revision: layout.revision ?? 0, pc: place(true), laptop: place(false), side: layout.default_side ?? '' };
}

const overlaps = (a: Placed, b: Placed) => a.x < b.x + b.w && a.x + a.w > b.x && a.y < b.y + b.h && a.y + a.h > b.y;

test('dragging the laptop tile to the PC left edge stores it flush left; a wobbly click and an arrow key that changes nothing send nothing', async ({ page }) => {
  test.setTimeout(180_000);
  const pc = agents[0]!;
  await expect.poll(async () => new Set(((await pc.request({ type: 'get_state' })).screens.screens as any[]).map((r) => r.device_id)).size, { timeout: 60000 }).toBe(2);
  const rows = (await pc.request({ type: 'get_state' })).screens.screens as any[];
  expect(rows.length, 'one simulated screen per machine').toBe(2);
  expect(rows.map((r) => [r.w, r.h, r.dpi]).sort()).toEqual([[1280, 720, 96], [1920, 1080, 120]]);
  const sent = watchRequests(page);
  await page.goto(bridge.page('#/screens'));
  const laptopTile = page.getByRole('button', { name: / (von|of) Laptop, / });
  const pcTile = page.getByRole('button', { name: / (von|of) PC, / });
  await expect(laptopTile).toBeVisible();
  await expect(pcTile).toBeVisible();
  const before = await storedLayout(pc);
  expect(before.laptop.x).toBeGreaterThanOrEqual(before.pc.x + before.pc.w);

  // Pick the laptop up in its middle and put it down left of the PC, a little lower than its top.
  const l = (await laptopTile.boundingBox())!;
  const p = (await pcTile.boundingBox())!;
  const from = { x: l.x + l.width / 2, y: l.y + l.height / 2 };
  const to = { x: p.x - l.width / 2 - 4, y: p.y + l.height / 2 + p.height / 5 };
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  for (let i = 1; i <= 12; i++) await page.mouse.move(from.x + ((to.x - from.x) * i) / 12, from.y + ((to.y - from.y) * i) / 12);
  // While it is held the guide marks the shared edge, and nothing is sent.
  await expect(page.locator('.layout-guide')).toBeVisible();
  expect(ofType(sent, 'set_layout')).toHaveLength(0);
  await page.mouse.up();

  await expect.poll(async () => (await storedLayout(pc)).revision, { timeout: 60000 }).toBe(before.revision + 1);
  const after = await storedLayout(pc);
  // The browser reports the page's frames to the test after the fact: the agent may have stored
  // the layout before the test hears of the request.
  await expect.poll(() => ofType(sent, 'set_layout').length).toBe(1);
  await expect.poll(() => ofType(sent, 'set_layout')[0]!.reply?.ok).toBe(true);
  expect(ofType(sent, 'set_layout')).toHaveLength(1);
  expect(after.pc).toEqual(before.pc);
  expect(after.laptop.x + after.laptop.w).toBe(after.pc.x);
  expect(overlaps(after.laptop, after.pc)).toBe(false);
  // Still side by side: the two share some of the edge, and the agent names the side.
  expect(after.laptop.y).toBeLessThan(after.pc.y + after.pc.h);
  expect(after.laptop.y + after.laptop.h).toBeGreaterThan(after.pc.y);
  expect(after.side).toBe('left');
  // The page shows it there: the quick-arrange button of the left side is pressed.
  await expect(page.getByRole('button', { name: /^Laptop: (Links|Left)$/ })).toHaveAttribute('aria-pressed', 'true');

  // A click that moves the pointer by a pixel or two is no drag: the tile stays, nothing is sent.
  const held = (await laptopTile.boundingBox())!;
  for (const d of [1, 2]) {
    await page.mouse.move(held.x + held.width / 2, held.y + held.height / 2);
    await page.mouse.down();
    await page.mouse.move(held.x + held.width / 2 + d, held.y + held.height / 2 + d);
    await page.mouse.up();
  }

  // The keyboard: a press that moves the tile commits; one whose snap puts the tile back where it
  // was sends nothing.
  await laptopTile.focus();
  let last = after;
  for (const key of ['Shift+ArrowDown', 'ArrowRight']) {
    const count = ofType(sent, 'set_layout').length;
    await page.keyboard.press(key);
    if (key === 'Shift+ArrowDown') {
      await expect.poll(async () => (await storedLayout(pc)).revision, { timeout: 60000 }).toBe(last.revision + 1);
      await expect.poll(() => ofType(sent, 'set_layout').length).toBe(count + 1);
    }
    const now = await storedLayout(pc);
    expect(now.laptop.x + now.laptop.w, key).toBe(now.pc.x);
    expect(overlaps(now.laptop, now.pc), key).toBe(false);
    if (key === 'Shift+ArrowDown') expect(now.laptop.y).toBeGreaterThan(last.laptop.y);
    last = now;
  }
  // A step towards the PC cannot go into it: the layout stays as it was, and the one request
  // above (for the drop and the Shift+ArrowDown) is all that was sent; the wobbly clicks and the
  // last key sent nothing. A round trip through the agent lets any late request arrive first.
  await pc.request({ type: 'ping' });
  await page.waitForTimeout(500);
  expect(ofType(sent, 'set_layout')).toHaveLength(2);
  const end = await storedLayout(pc);
  expect(end.revision).toBe(last.revision);
  expect(end.laptop).toEqual(last.laptop);
});

test('the dashboard reads connected; its chips, lock and jump change the agent state', async ({ page }) => {
  const pc = agents[0]!;
  await page.goto(bridge.page('#/dashboard'));
  await expect(page.locator('.pair-graphic__badge')).toContainText(/Verbunden|Connected/);
  const chip = page.getByRole('switch', { name: /^(Zwischenablage|Clipboard):/ });
  await expect(chip).toHaveAttribute('aria-checked', 'true');
  await chip.click();
  await expect.poll(async () => (await pc.request({ type: 'get_config' })).clipboard.send).toBe(false);
  // The chip toggles what it shows, so the second click waits for the agent's new state to reach the page.
  await expect(chip).toHaveAttribute('aria-checked', 'false');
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
