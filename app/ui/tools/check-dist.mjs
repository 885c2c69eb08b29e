// Fails when the bundle holds other files than the host packs, or an inline script besides
// the pre-paint one (the host's content security policy allows that one by its hash).
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';

const dist = process.argv[2];
const files = [];
const walk = (dir) => {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) walk(p);
    else files.push(relative(dist, p).split('\\').join('/'));
  }
};
walk(dist);
files.sort();
const expected = [
  /^assets\/index-[\w-]+\.css$/,
  /^assets\/index-[\w-]+\.js$/,
  /^assets\/laptop-[\w-]+\.svg$/,
  /^assets\/link-[\w-]+\.svg$/,
  /^assets\/monitor-[\w-]+\.svg$/,
  /^assets\/montserrat-[\w-]+\.woff2$/,
  /^assets\/velmora-navy-[\w-]+\.svg$/,
  /^assets\/velmora-white-[\w-]+\.svg$/,
  /^favicon\.png$/,
  /^index\.html$/,
];
const fail = (why) => {
  console.error(`web UI bundle: ${why}\n  files: ${files.join(', ')}`);
  process.exit(1);
};
if (files.length !== expected.length) fail(`${files.length} files instead of ${expected.length}`);
for (const re of expected) if (!files.some((f) => re.test(f))) fail(`nothing matches ${re}`);
const html = readFileSync(join(dist, 'index.html'), 'utf8');
const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
const inline = scripts.filter((m) => !/\bsrc=/.test(m[1]));
if (inline.length !== 1 || !inline[0][2].includes('cv.theme')) fail('the pre-paint script must be the only inline script');
if (html.indexOf(inline[0][0]) > html.search(/<link[^>]+stylesheet|<script[^>]+src=/)) fail('the pre-paint script must run first');
if (/modulepreload/.test(html)) fail('module preload found');
console.log(`web UI bundle: ${files.length} files`);
