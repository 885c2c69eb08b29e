// A machine-wide cache of what the web UI's build makes (the installed packages, the bundle),
// keyed by a digest of everything that goes into it, so that a new clone of the same tree takes
// them from there as ccache answers its compilations. CV_WEBUI_CACHE names the folder; empty,
// nothing is cached.
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import {
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  renameSync,
  rmSync,
  statSync,
  utimesSync,
  writeFileSync,
} from 'node:fs';
import { homedir } from 'node:os';
import { join, relative } from 'node:path';

const root =
  process.env.CV_WEBUI_CACHE ?? join(process.env.XDG_CACHE_HOME || join(homedir(), '.cache'), 'corvane', 'webui');
const complete = '.cv-complete';
// Entries of one kind kept besides the newest: enough for a few branches side by side.
const keep = 4;

// A digest of the named files and folders below `base` (paths and contents, in a fixed order),
// with the Node.js that builds them.
export function digestOf(base, names) {
  const hash = createHash('sha256').update(`${process.version} ${process.platform} ${process.arch}\n`);
  const add = (path) => {
    const rel = relative(base, path).split('\\').join('/');
    if (statSync(path).isDirectory()) {
      for (const name of readdirSync(path).sort()) {
        if (name.startsWith('.') || name === '__pycache__') continue;
        add(join(path, name));
      }
    } else {
      const data = readFileSync(path);
      hash.update(`${rel}\0${data.length}\0`).update(data);
    }
  };
  for (const name of names) if (existsSync(join(base, name))) add(join(base, name));
  return hash.digest('hex');
}

const copy = (from, to) => {
  rmSync(to, { recursive: true, force: true });
  execFileSync('cp', ['-a', '--reflink=auto', from, to]);
};

// Puts the cached folder of this kind and key at `dest`; false when there is none.
export function restore(kind, key, dest) {
  if (!root) return false;
  const entry = join(root, `${kind}-${key}`);
  if (!existsSync(join(entry, complete))) return false;
  try {
    copy(entry, dest);
    rmSync(join(dest, complete), { force: true });
    // The entries least recently used are the ones dropped.
    const now = new Date();
    utimesSync(entry, now, now);
    return true;
  } catch (e) {
    // Dropped by another build while this one copied it: made here instead.
    console.warn(`web UI cache: ${entry} not taken: ${e.message}`);
    rmSync(dest, { recursive: true, force: true });
    return false;
  }
}

// Keeps a copy of `src` under this kind and key. The copy is made beside the cache's entries
// and renamed into place, so a build running at the same time never takes a half-made one. A
// cache that cannot be written costs the next build its time, nothing else.
export function store(kind, key, src) {
  if (!root) return;
  const entry = join(root, `${kind}-${key}`);
  let tmp;
  try {
    mkdirSync(root, { recursive: true });
    tmp = mkdtempSync(join(root, `.new-${kind}-`));
    const made = join(tmp, 'entry');
    copy(src, made);
    writeFileSync(join(made, complete), '');
    if (!existsSync(join(entry, complete))) {
      rmSync(entry, { recursive: true, force: true });
      renameSync(made, entry);
    }
    const old = readdirSync(root)
      .filter((name) => name.startsWith(`${kind}-`) && name !== `${kind}-${key}`)
      .map((name) => ({ name, at: statSync(join(root, name)).mtimeMs }))
      .sort((a, b) => b.at - a.at)
      .slice(keep);
    for (const { name } of old) rmSync(join(root, name), { recursive: true, force: true });
  } catch (e) {
    console.warn(`web UI cache: ${entry} not written: ${e.message}`);
  } finally {
    if (tmp) rmSync(tmp, { recursive: true, force: true });
  }
}
