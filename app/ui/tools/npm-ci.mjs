// `npm ci`, skipped when node_modules was installed from this very lock file already (the
// native and the Windows build share one source tree and its node_modules). A new clone takes
// the packages of its lock file from the machine's cache (tools/cache.mjs) when they are there:
// a copy is a few seconds, `npm ci` unpacking them from npm's cache some twenty. One digest of
// the package files names both the cache entry and what node_modules was installed from.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { digestOf, restore, store } from './cache.mjs';

const ui = process.argv[2];
const key = digestOf(ui, ['package.json', 'package-lock.json']);
const modules = join(ui, 'node_modules');
const mark = join(modules, '.cv-installed-from');
if (existsSync(mark) && readFileSync(mark, 'utf8') === key) process.exit(0);
if (!restore('node_modules', key, modules)) {
  execFileSync(process.env.CV_NPM || 'npm', ['ci', '--prefer-offline', '--no-audit', '--no-fund', '--loglevel=error'], {
    cwd: ui,
    stdio: 'inherit',
    env: { ...process.env, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD: '1', npm_config_update_notifier: 'false' },
  });
  store('node_modules', key, modules);
}
writeFileSync(mark, key);
