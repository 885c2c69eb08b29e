import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Agent } from '../../e2e/lib/agent';
import { defaultConfig } from './defaults';

// Runs when the build hands over the agent it built (CV_AGENT).
const program = process.env.CV_AGENT;

describe.skipIf(!program)('the built-in configuration', () => {
  const agent = new Agent(program ?? '');
  beforeAll(() => agent.start(), 40000);
  afterAll(() => agent.stop());

  it("equals a fresh agent's get_config, its device name aside", async () => {
    const fromAgent = await agent.request({ type: 'get_config' });
    const mine = defaultConfig() as Record<string, any>;
    expect(typeof fromAgent.device.name).toBe('string');
    fromAgent.device.name = '';
    // The port is the one this test gave the agent through its environment.
    expect(fromAgent.network.port).toBe(agent.port);
    fromAgent.network.port = 47820;
    // The agent keeps an empty default side, which it reads as the right side.
    if (fromAgent.layout.default_side === '') fromAgent.layout.default_side = 'right';
    expect(mine).toEqual(fromAgent);
  }, 30000);
});
