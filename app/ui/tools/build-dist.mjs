// Builds the bundle into the given folder: type check, Vite, then the check of what it holds.
// A bundle made from the very same sources and packages before (here or in another clone) is
// taken from the machine's cache (tools/cache.mjs) instead; only a build that passed all three is
// kept there.
// usage: node tools/build-dist.mjs UI_FOLDER OUT_FOLDER
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { digestOf, restore, store } from './cache.mjs';

const [ui, out] = process.argv.slice(2);
// Everything the type check and the bundle read (the type check covers the tests too).
const key = digestOf(ui, [
  'package.json',
  'package-lock.json',
  'index.html',
  'vite.config.ts',
  'playwright.config.ts',
  'tsconfig.json',
  'src',
  'public',
  'tools',
  'e2e',
]);
if (!restore('dist', key, out)) {
  const run = (cmd, args) => execFileSync(cmd, args, { cwd: ui, stdio: 'inherit' });
  const npm = process.env.CV_NPM || 'npm';
  run(npm, ['run', '--silent', 'typecheck']);
  run(process.execPath, [join(ui, 'node_modules', 'vite', 'bin', 'vite.js'), 'build', '--logLevel', 'warn', '--outDir', out]);
  run(process.execPath, [join(ui, 'tools', 'check-dist.mjs'), out]);
  store('dist', key, out);
}
