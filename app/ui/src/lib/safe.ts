// Readers for records that come from outside (agent state, events, replies): a member that is
// missing, null or of another type gives the fallback instead of throwing.

export type Rec = Record<string, unknown>;

export function obj(v: unknown): Rec {
  return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Rec) : {};
}
export function objOrNull(v: unknown): Rec | null {
  return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Rec) : null;
}
export function str(v: unknown, fallback = ''): string {
  return typeof v === 'string' ? v : fallback;
}
export function strOrNull(v: unknown): string | null {
  return typeof v === 'string' ? v : null;
}
export function num(v: unknown, fallback = 0): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : fallback;
}
export function numOrNull(v: unknown): number | null {
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}
export function bool(v: unknown, fallback = false): boolean {
  return typeof v === 'boolean' ? v : fallback;
}
export function arr(v: unknown): unknown[] {
  return Array.isArray(v) ? v : [];
}
export function oneOf<T extends string>(v: unknown, allowed: readonly T[], fallback: T): T {
  return typeof v === 'string' && (allowed as readonly string[]).includes(v) ? (v as T) : fallback;
}
/** Reads `a.b.c` from a nested record. */
export function at(root: unknown, path: string): unknown {
  let cur: unknown = root;
  for (const part of path.split('.')) {
    const o = objOrNull(cur);
    if (!o) return undefined;
    cur = o[part];
  }
  return cur;
}
