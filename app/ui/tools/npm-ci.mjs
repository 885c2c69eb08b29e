// `npm ci`, skipped when node_modules was installed from this very lock file already (the
// native and the Windows build share one source tree and its node_modules).
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const ui = process.argv[2];
const lock = createHash('sha256').update(readFileSync(join(ui, 'package-lock.json'))).digest('hex');
const mark = join(ui, 'node_modules', '.cv-installed-from');
if (existsSync(mark) && readFileSync(mark, 'utf8') === lock) process.exit(0);
execFileSync(process.env.CV_NPM || 'npm', ['ci', '--prefer-offline', '--no-audit', '--no-fund', '--loglevel=error'], {
  cwd: ui,
  stdio: 'inherit',
  env: { ...process.env, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD: '1', npm_config_update_notifier: 'false' },
});
writeFileSync(mark, lock);
