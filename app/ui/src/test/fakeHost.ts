import { hostFromTransport, type HostInterface, type Transport, type Unsubscribe } from '../host/host';

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
  resolve(v: unknown): void;
  reject(e: unknown): void;
}

/**
 * A host whose calls wait until the test answers them (or an `auto` handler does), and whose
 * events the test emits.
 */
export function fakeHost(auto?: (cmd: string, args: Record<string, unknown>) => unknown | undefined) {
  const calls: Call[] = [];
  const log: { cmd: string; args: Record<string, unknown> }[] = [];
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  let registerDelay: Promise<void> | null = null;
  const transport: Transport = {
    kind: 'native',
    label: () => null,
    call(cmd, args = {}) {
      return new Promise((resolve, reject) => {
        const call = { cmd, args, resolve, reject };
        log.push({ cmd, args });
        const answer = auto?.(cmd, args);
        if (answer instanceof Error) reject(answer);
        else if (answer !== undefined) resolve(answer);
        else calls.push(call);
      });
    },
    async listen(name, cb) {
      if (registerDelay) await registerDelay;
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      set.add(cb);
      const off: Unsubscribe = () => set!.delete(cb);
      return off;
    },
  };
  const host: HostInterface = hostFromTransport(transport);
  return {
    host,
    calls,
    /** Every call made, answered or not. */
    log,
    /** Agent requests still waiting, by type. */
    requests: (type?: string) =>
      calls.filter((c) => c.cmd === 'agent_request' && (type === undefined || (c.args.req as { type: string }).type === type)),
    take(type: string): Call {
      const i = calls.findIndex((c) => c.cmd === 'agent_request' && (c.args.req as { type: string }).type === type);
      if (i < 0) throw new Error(`no ${type} request waiting`);
      return calls.splice(i, 1)[0]!;
    },
    emit(name: string, payload: unknown) {
      for (const cb of [...(listeners.get(name) ?? [])]) cb(payload);
    },
    listenerCount: (name: string) => listeners.get(name)?.size ?? 0,
    delayRegistration(p: Promise<void> | null) {
      registerDelay = p;
    },
  };
}

export const flush = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};
