// The desktop app with its loopback bridge, linked to one agent: the app prints the address it
// serves once it listens, and keeps the run's token in a private file beside the agent's pipe.
import { spawn, type ChildProcess } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, BrowserContext, Page } from '@playwright/test';
import type { Agent } from './agent';

export class Bridge {
  proc: ChildProcess | null = null;
  origin = '';
  token = '';
  constructor(readonly program: string, readonly agent: Agent) {}

  async start(): Promise<void> {
    const proc = spawn(this.program, ['--bridge', '127.0.0.1:0', '--headless'], {
      env: this.agent.env(),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.proc = proc;
    await new Promise<void>((resolve, reject) => {
      let seen = '';
      const timer = setTimeout(() => reject(new Error(`the bridge gave no address:\n${seen}`)), 30000);
      const look = (chunk: Buffer) => {
        seen += chunk.toString();
        const m = /bridge listening on (http:\/\/127\.0\.0\.1:\d+)\//.exec(seen);
        if (m) {
          clearTimeout(timer);
          this.origin = m[1]!;
          try {
            this.token = readFileSync(join(this.agent.env().XDG_RUNTIME_DIR!, 'corvane', 'app-bridge.token'), 'utf8').trim();
            resolve();
          } catch (e) {
            reject(new Error(`the bridge's token file cannot be read: ${String(e)}`));
          }
        }
      };
      proc.stdout!.on('data', look);
      proc.stderr!.on('data', look);
      proc.once('exit', (code) => reject(new Error(`the app ended (${code}):\n${seen}`)));
    });
  }

  /** The page address of a surface or route, e.g. "#/flyout". */
  page(fragment = ''): string {
    return `${this.origin}/?token=${encodeURIComponent(this.token)}${fragment}`;
  }

  /** Tells the bridge's stand-in window system what the user did (a tray click, a file drop …). */
  async post(path: string, body: unknown): Promise<void> {
    const r = await fetch(`${this.origin}${path}`, { method: 'POST', headers: { 'X-Corvane-Token': this.token, 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    if (r.status !== 200) throw new Error(`${path}: HTTP ${r.status}`);
  }

  /** What the stand-in window system recorded: windows, tray, the programs the app started. */
  async state(): Promise<Record<string, any>> {
    const r = await fetch(`${this.origin}/__test/state`, { headers: { 'X-Corvane-Token': this.token } });
    if (r.status !== 200) throw new Error(`/__test/state: HTTP ${r.status}`);
    return r.json();
  }

  async stop(): Promise<void> {
    const p = this.proc;
    if (p && p.exitCode === null) {
      const gone = new Promise((r) => p.once('exit', r));
      p.kill('SIGTERM');
      const t = setTimeout(() => p.kill('SIGKILL'), 10000);
      await gone;
      clearTimeout(t);
    }
  }
}

/**
 * Opens a page of the bridge in a browser context of its own, in German (the agent's texts are
 * German too); the context is added to `contexts` for the caller to close.
 */
export async function openPage(browser: Browser, b: Bridge, fragment: string, contexts: BrowserContext[], before?: (page: Page) => void): Promise<Page> {
  const c = await browser.newContext({ locale: 'de-DE', viewport: { width: 1100, height: 720 } });
  contexts.push(c);
  const page = await c.newPage();
  // What must see the page's first load (its bridge socket, say) is set up here.
  before?.(page);
  await page.goto(b.page(fragment));
  return page;
}
