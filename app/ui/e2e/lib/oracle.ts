// What the tests judge the pages by, from outside the page: an agent's files as python's tomllib
// reads them, and the agent requests a page sent through the bridge.
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import type { Agent } from './agent';

// Tests poll these files until the agent has written what they wait for, and a start of python
// costs up to a quarter of a second of CPU: each file's bytes are parsed once, and the answer
// is reused while they stay the same. Python reads the very bytes compared, so an answer never
// belongs to a version written in between.
const parsed = new Map<string, { bytes: Buffer; json: string }>();

/** A TOML file as python's tomllib reads it; an absent file reads as null. */
export function readToml(file: string): Record<string, any> | null {
  let bytes: Buffer;
  try {
    bytes = readFileSync(file);
  } catch (e) {
    if ((e as NodeJS.ErrnoException).code === 'ENOENT') return null;
    throw e;
  }
  const known = parsed.get(file);
  if (known?.bytes.equals(bytes)) return JSON.parse(known.json);
  const r = spawnSync('python3', ['-c', 'import sys, json, tomllib; print(json.dumps(tomllib.load(sys.stdin.buffer)))'], { input: bytes, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${file}: ${r.stderr}`);
  parsed.set(file, { bytes, json: r.stdout });
  return JSON.parse(r.stdout);
}

export const configToml = (a: Agent) => readToml(join(a.root, 'data', 'config', 'config.toml')) ?? {};
export const peersToml = (a: Agent) => readToml(join(a.root, 'data', 'config', 'peers.toml')) ?? {};

export interface Sent {
  req: Record<string, any>;
  /** The bridge's answer once it came: {ok, data} or {ok: false, error}. */
  reply: { ok: boolean; data?: any; error?: string } | null;
}

/**
 * Every agent request the page sends from now on, as it leaves the page on the bridge's socket
 * (the page posts {"t":"call","id":…,"cmd":"agent_request","args":{"req":…}}), with its reply.
 */
export function watchRequests(page: Page): Sent[] {
  const sent: Sent[] = [];
  const byId = new Map<number, Sent>();
  const parse = (payload: string | Buffer) => {
    if (typeof payload !== 'string') return null;
    try {
      return JSON.parse(payload);
    } catch {
      return null;
    }
  };
  page.on('websocket', (ws) => {
    // Call ids count per page load, so each socket keeps its own.
    byId.clear();
    ws.on('framesent', (f) => {
      const m = parse(f.payload);
      if (m?.t !== 'call' || m.cmd !== 'agent_request' || !m.args?.req) return;
      const s: Sent = { req: m.args.req, reply: null };
      sent.push(s);
      byId.set(m.id, s);
    });
    ws.on('framereceived', (f) => {
      const m = parse(f.payload);
      const s = m?.t === 'reply' ? byId.get(m.id) : undefined;
      if (s) s.reply = { ok: m.ok === true, data: m.data, error: m.error };
    });
  });
  return sent;
}

/** The requests of one kind among those watched. */
export const ofType = (sent: Sent[], type: string) => sent.filter((s) => s.req.type === type);
