import { describe, expect, it } from 'vitest';
import { baseName, compareVersions, formatBytes, formatClock, formatMs, formatNumber, formatRelative, formatUptime, installerVersion, linkQuality } from './format';

describe('formatters', () => {
  it.each([
    [999, 'de', '999 B'],
    [2400000, 'de', '2,4 MB'],
    [2400000, 'en', '2.4 MB'],
    [48900000, 'en', '49 MB'],
    [1000, 'en', '1.0 KB'],
    [1e15, 'de', '1.000 TB'],
    [0, 'en', '0 B'],
  ] as const)('formatBytes(%d, %s) = %s', (bytes, lang, text) => {
    expect(formatBytes(bytes, lang)).toBe(text);
  });

  it.each([
    [1100, 'de', '1,1'],
    [15000, 'de', '15'],
    [1234, 'en', '1.2'],
    [null, 'de', '–'],
    [undefined, 'en', '–'],
  ] as const)('formatMs(%s, %s) = %s', (us, lang, text) => {
    expect(formatMs(us, lang)).toBe(text);
  });

  it('formatNumber uses the language and exact digits', () => {
    expect(formatNumber(1234.5, 'de', 2)).toBe('1.234,50');
    expect(formatNumber(1234.5, 'en')).toBe('1,235');
  });

  it.each([
    [(3 * 3600 + 25 * 60) * 1000, '3 h 25 min'],
    [26 * 3600 * 1000, '1 d 2 h'],
    [-5000, '0 s'],
    [59 * 1000, '59 s'],
    [61 * 1000, '1 min'],
  ])('formatUptime %d ms ago = %s', (ago, text) => {
    const now = 1_800_000_000_000;
    expect(formatUptime(now - ago, now)).toBe(text);
  });

  it('formatUptime without a start time', () => {
    expect(formatUptime(null)).toBe('–');
  });

  it('formatClock', () => {
    expect(formatClock(65)).toBe('1:05');
    expect(formatClock(0)).toBe('0:00');
  });

  it.each([
    [-5 * 60, 'minute', -5],
    [2 * 3600, 'hour', 2],
    [0, 'second', 0],
    [-30, 'second', -30],
    [-3 * 86400, 'day', -3],
    [-89, 'minute', -1],
  ] as const)('formatRelative %d s is the standard wording', (seconds, unit, value) => {
    const now = 1_800_000_000_000;
    for (const [lang, locale] of [['de', 'de-DE'], ['en', 'en-US']] as const) {
      const expected = new Intl.RelativeTimeFormat(locale, { numeric: 'auto' }).format(value, unit);
      expect(formatRelative(now + seconds * 1000, lang, now)).toBe(expected);
    }
  });

  it.each([
    [1500, 'wired', 'excellent'],
    [5000, 'wired', 'good'],
    [5000, 'wireless', 'excellent'],
    [7000, 'wireless', 'good'],
    [10000, 'wired', 'fair'],
    [30000, 'unknown', 'poor'],
    [74000, 'wireless', 'fair'],
    [76000, 'wireless', 'poor'],
    [null, 'wired', 'poor'],
  ] as const)('linkQuality(%s, %s) = %s', (rtt, link, q) => {
    expect(linkQuality(rtt, link)).toBe(q);
  });

  it('baseName', () => {
    expect(baseName('C:\\Users\\a\\file.txt')).toBe('file.txt');
    expect(baseName('/tmp/dir/')).toBe('dir');
    expect(baseName('///')).toBe('///');
  });

  it.each([
    ['v0.10.0', '0.9.9', 'positive'],
    ['0.2.1-4450c34', '0.2.1', 'zero'],
    ['1', '1.0.0', 'zero'],
    ['0.2.0', 'V0.2.1', 'negative'],
    ['abc', '1.0', 'null'],
    [' 1.2.3 ', '1.2.4', 'negative'],
  ])('compareVersions(%s, %s) is %s', (a, b, sign) => {
    const r = compareVersions(a, b);
    if (sign === 'null') expect(r).toBeNull();
    else if (sign === 'zero') expect(r).toBe(0);
    else if (sign === 'positive') expect(r).toBeGreaterThan(0);
    else expect(r).toBeLessThan(0);
  });

  it.each([
    ['C:\\Downloads\\corvane-setup-0.3.0.exe', '0.3.0'],
    ['/x/CORVANE-SETUP-1.20.3.EXE', '1.20.3'],
    ['Corvane-Setup-0.3.exe', null],
    ['setup.exe', null],
  ])('installerVersion(%s) = %s', (path, v) => {
    expect(installerVersion(path)).toBe(v);
  });
});
