// Starts a real corvane-agent with a data root, pipe and port of its own, and speaks to its UI
// pipe (one JSON line per request, replies by id, pushes in between).
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createConnection } from "node:net";
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createSocket as udpSocket } from 'node:dgram';
import { expect } from '@playwright/test';

function ephemeralLow(): number {
  try {
    const low = Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);
    if (Number.isInteger(low) && low > 0) return low;
  } catch {
    // not Linux: the range IANA and Windows use
  }
  return 49152;
}

function bindsOn(port: number, address: string): Promise<number | null> {
  return new Promise((resolve) => {
    const s = udpSocket('udp4');
    s.once('error', () => s.close(() => resolve(null)));
    s.bind(port, address, () => {
      const got = s.address().port;
      s.close(() => resolve(got));
    });
  });
}

// A UDP port that no socket holds now, for an agent started next. It is taken below the
// kernel's ephemeral range: a port the kernel handed out for port 0 is soon handed out again, to
// any socket bound meanwhile (the tests running beside open many), and the agent then cannot
// bind it.
export async function freeUdpPort(): Promise<number> {
  const low = ephemeralLow();
  const start = Math.max(1024, low - 10000);
  for (let i = 0; start < low && i < 200; ++i) {
    const port = await bindsOn(start + Math.floor(Math.random() * (low - start)), '0.0.0.0');
    if (port !== null) return port;
  }
  return (await bindsOn(0, '127.0.0.1'))!;
}

export class UiPipe {
  private buf = '';
  private nextId = 1;
  private waiting = new Map<number, (msg: any) => void>();
  readonly pushes: any[] = [];
  private pushFns = new Set<(push: any) => void>();
  private constructor(private sock: ReturnType<typeof createConnection>) {
    sock.setEncoding('utf8');
    sock.on('data', (chunk: string) => {
      this.buf += chunk;
      let nl: number;
      while ((nl = this.buf.indexOf('\n')) >= 0) {
        const line = this.buf.slice(0, nl);
        this.buf = this.buf.slice(nl + 1);
        const msg = JSON.parse(line);
        if ('push' in msg) {
          this.pushes.push(msg.push);
          for (const fn of this.pushFns) fn(msg.push);
        }
        else this.waiting.get(msg.id)?.(msg);
      }
    });
  }
  static connect(path: string): Promise<UiPipe> {
    return new Promise((resolve, reject) => {
      const sock = createConnection(path, () => resolve(new UiPipe(sock)));
      sock.once('error', reject);
    });
  }
  onPush(fn: (push: any) => void): () => void {
    this.pushFns.add(fn);
    return () => this.pushFns.delete(fn);
  }
  request(req: unknown, timeoutMs = 20000): Promise<any> {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no reply to ${JSON.stringify(req)}`)), timeoutMs);
      this.waiting.set(id, (msg) => {
        clearTimeout(timer);
        this.waiting.delete(id);
        if (msg.ok) resolve(msg.data);
        else reject(new Error(msg.error));
      });
      this.sock.write(JSON.stringify({ id, req }) + '\n');
    });
  }
  close() {
    this.sock.destroy();
  }
}

export class Agent {
  readonly root = mkdtempSync(join(tmpdir(), 'cv-ui-agent-'));
  readonly runtime = join(this.root, 'run');
  // The instance guard is named after the pipe: each agent of a run gets a name of its own.
  readonly pipe = `corvane-ui-${process.pid}-${Math.random().toString(36).slice(2, 8)}`;
  proc: ChildProcess | null = null;
  port = 0;
  stderrTail = '';
  constructor(readonly program: string, private extraEnv: Record<string, string> = {}) {}

  /** Writes a first config.toml (before the start), e.g. the device's roles and name. */
  preset(toml: string): void {
    mkdirSync(join(this.root, 'data', 'config'), { recursive: true });
    writeFileSync(join(this.root, 'data', 'config', 'config.toml'), toml);
  }

  get socket(): string {
    return join(this.runtime, 'corvane', `${this.pipe}.sock`);
  }

  env(extra: Record<string, string> = {}): NodeJS.ProcessEnv {
    const env: NodeJS.ProcessEnv = {};
    for (const [k, v] of Object.entries(process.env)) if (!k.startsWith('CORVANE_')) env[k] = v;
    return { ...env, CORVANE_DATA_ROOT: join(this.root, 'data'), CORVANE_PIPE: this.pipe, CORVANE_PORT: String(this.port), XDG_RUNTIME_DIR: this.runtime, NO_COLOR: '1', ...this.extraEnv, ...extra };
  }

  async start(): Promise<void> {
    if (!this.port) this.port = await freeUdpPort();
    this.proc = spawn(this.program, [], { env: this.env(), stdio: ['ignore', 'ignore', 'pipe'] });
    // Read what the agent writes, keeping the end of it: a pipe nobody reads fills up and
    // stalls the agent in its next log line.
    this.proc.stderr!.setEncoding('utf8');
    this.proc.stderr!.on('data', (chunk: string) => {
      this.stderrTail = (this.stderrTail + chunk).slice(-8192);
    });
    const end = Date.now() + 30000;
    for (;;) {
      try {
        (await UiPipe.connect(this.socket)).close();
        return;
      } catch {
        if (Date.now() > end || this.proc.exitCode !== null) throw new Error(`the agent did not open its UI pipe:\n${this.stderrTail}`);
        await new Promise((r) => setTimeout(r, 50));
      }
    }
  }

  async request(req: unknown): Promise<any> {
    const c = await UiPipe.connect(this.socket);
    try {
      return await c.request(req);
    } finally {
      c.close();
    }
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
    rmSync(this.root, { recursive: true, force: true });
  }
}

/**
 * Pairs a PC and a laptop agent beforehand (cv-pair-roots writes both data roots, with the ports
 * given before), starts both and waits until the PC reports the session.
 */
export async function pairAndConnect(pairRoots: string, pc: Agent, laptop: Agent, names: [string, string] = ['PC', 'Laptop']): Promise<void> {
  const r = spawnSync(pairRoots, [join(pc.root, 'data'), String(pc.port), names[0], join(laptop.root, 'data'), String(laptop.port), names[1]], { encoding: 'utf8', timeout: 60000 });
  expect(r.status, r.stderr).toBe(0);
  await pc.start();
  await laptop.start();
  await expect
    .poll(async () => (await pc.request({ type: 'get_state' })).connection.state, { timeout: 90000 })
    .toBe('connected');
}
