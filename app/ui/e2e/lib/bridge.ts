// The desktop app with its loopback bridge, linked to one agent: the app prints the address it
// serves, with the run's token, once it listens.
import { spawn, type ChildProcess } from 'node:child_process';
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
        const m = /(http:\/\/127\.0\.0\.1:\d+)\/\S*[?&]token=([\w-]+)/.exec(seen);
        if (m) {
          clearTimeout(timer);
          this.origin = m[1]!;
          this.token = m[2]!;
          resolve();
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
