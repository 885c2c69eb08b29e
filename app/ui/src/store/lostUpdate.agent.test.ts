import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Agent, UiPipe } from '../../e2e/lib/agent';
import { configToml } from '../../e2e/lib/oracle';
import { hostFromTransport, type Transport } from '../host/host';
import { createAppStore } from './store';

// The page's store against a real agent, on a pipe connection of its own as the app would
// hold it, while another client of the agent (standing in for the tray) changes a switch.
const program = process.env.CV_AGENT;

const refusals: string[] = [];
let gate: Promise<void> = Promise.resolve();

function pipeTransport(pipe: UiPipe): Transport {
  return {
    kind: 'native',
    label: () => null,
    async call(cmd, args) {
      if (cmd === 'agent_request') {
        const req = args?.req as { type: string };
        if (req.type === 'set_config') await gate;
        return pipe.request(req).catch((e: Error) => {
          refusals.push(e.message);
          throw e;
        });
      }
      if (cmd === 'app_info') return { version: '0.2.1', mica: false, start_hidden: false };
      return null;
    },
    async listen(name, cb) {
      return pipe.onPush((p) => {
        if (name === 'agent://state' && p.type === 'state') cb(p.state);
        if (name === 'agent://event' && p.type === 'event') cb(p.event);
      });
    },
  };
}

async function until(pred: () => boolean | Promise<boolean>, what: string, ms = 60000) {
  const end = Date.now() + ms;
  while (!(await pred())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

describe.skipIf(!program)('a settings edit beside a switch from the tray', () => {
  const agent = new Agent(program ?? '');
  let page: UiPipe;
  let tray: UiPipe;
  beforeAll(async () => {
    await agent.start();
    page = await UiPipe.connect(agent.socket);
    tray = await UiPipe.connect(agent.socket);
  }, 120000);
  afterAll(async () => {
    page?.close();
    tray?.close();
    await agent.stop();
  });

  it('keeps both when the switch comes first and when the edit was already waiting', async () => {
    const store = createAppStore(hostFromTransport(pipeTransport(page)));
    store.getState().init();
    await until(() => store.getState().config !== null, 'the first load');

    // The tray mutes the microphone; the page learns of it and edits afterwards.
    await tray.request({ type: 'set_feature', feature: 'mute_mic', enabled: true });
    await until(() => (store.getState().config as any).audio.mic_to_laptop.mute === true, 'the re-fetch');
    store.getState().updateConfig((c: any) => (c.general.theme = 'dark'));
    await until(() => configToml(agent).general?.theme === 'dark', 'the write');
    expect(configToml(agent).audio?.mic_to_laptop?.mute).toBe(true);

    // An edit is waiting when the tray switches: the outdated write is taken back and made again.
    let open!: () => void;
    gate = new Promise((r) => (open = r));
    store.getState().updateConfig((c: any) => (c.general.log_level = 'debug'));
    await tray.request({ type: 'set_feature', feature: 'mute_laptop_audio', enabled: true });
    open();
    await until(() => configToml(agent).general?.log_level === 'debug', 'the second write');
    const toml = configToml(agent);
    expect(toml.audio?.laptop_to_pc?.mute).toBe(true);
    expect(toml.audio?.mic_to_laptop?.mute).toBe(true);
    expect(toml.general?.theme).toBe('dark');
    expect(refusals).toEqual(['Die Einstellungen wurden inzwischen geändert. Bitte neu laden und erneut speichern.']);
    expect(store.getState().toasts).toEqual([]);
    const cfg = await agent.request({ type: 'get_config' });
    expect(cfg.audio.laptop_to_pc.mute).toBe(true);
    expect(cfg.general.log_level).toBe('debug');
  }, 120000);
});
