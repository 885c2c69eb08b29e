import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

// Names, agent messages, notes and log lines come from outside: the UI only ever puts them into
// the page as text. No module may hand a string to the page as markup.
const ROOT = join(__dirname, '..');
const FORBIDDEN = ['dangerouslySetInnerHTML', 'innerHTML', 'outerHTML', 'insertAdjacentHTML', 'document.write', 'eval(', 'new Function('];

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    if (statSync(p).isDirectory()) return n === 'test' ? [] : sources(p);
    return /\.(ts|tsx)$/.test(n) && !/\.test\.tsx?$/.test(n) ? [p] : [];
  });
}

describe('outside text', () => {
  it('is never inserted as markup', () => {
    const found = sources(ROOT).flatMap((file) => {
      const text = readFileSync(file, 'utf8');
      return FORBIDDEN.filter((f) => text.includes(f)).map((f) => `${file}: ${f}`);
    });
    expect(found).toEqual([]);
  });
});
