# Shared by scripts/demo and scripts/test: install what the build needs, then configure and build.
set -euo pipefail
CV_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# ccache shares its objects between clones of the tree: paths are taken relative to the
# tree, the build folder is not part of the key, and the precompiled headers are reusable.
export CCACHE_BASEDIR="$CV_ROOT" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
# One run puts four builds (native, ThreadSanitizer, AddressSanitizer, Windows), each with its
# precompiled headers of some 300 MB a target, into the cache; ccache's default of 5 GB would
# drop the first builds while the last ones are made.
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
# A cache hit hashes every header its file includes, the precompiled ones (up to 300 MB) too;
# remembered by inode, each is hashed once a build instead of once a file (two fifths of the
# CPU time of a build that ccache answers).
export CCACHE_INODECACHE=true

# npm keeps what it downloads in ~/.npm, outside the tree, so a new clone reuses it; told to
# prefer that cache, `npm ci` asks the registry only for what the cache lacks.
export npm_config_prefer_offline=true

cv_log() { printf '\033[1m==> %s\033[0m\n' "$*" >&2; }

# Installs the packages listed in the given files that are not installed yet.
cv_install_packages() {
  local want=() pkg
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      want+=("$pkg")
    fi
  done < <(cat "$@")
  if ((${#want[@]} == 0)); then
    return 0
  fi
  local sudo=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || { echo "need root or sudo to install: ${want[*]}" >&2; exit 1; }
    sudo=(sudo)
  fi
  cv_log "installing ${want[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${want[@]}"
}

# cv_native_deps: makes (or finds cached) the prefix of the libraries the native builds take
# patched from Debian's sources (scripts/build-native-deps); cv_build then configures with it.
cv_native_deps() {
  CV_NATIVE_PREFIX=$("$CV_ROOT/scripts/build-native-deps") || return
  export CV_NATIVE_PREFIX
}

# The web UI as the native build made it, for the other builds of the run to pack rather than
# build again (empty while there is none: such a build makes its own).
cv_native_ui_dist() {
  local dist=$CV_ROOT/build/native/app/ui/dist
  [[ -f $dist/index.html && -f $CV_ROOT/build/native/app/ui/dist.stamp ]] && echo "$dist"
  return 0
}

# cv_build <preset> [targets...]: configures and builds (everything, or just the given targets).
cv_build() {
  local preset=$1; shift
  local ui=()
  [[ $preset != native ]] && ui=(-DCV_APP_UI_DIST="$(cv_native_ui_dist)")
  cv_log "configuring ($preset)"
  cmake --preset "$preset" -S "$CV_ROOT" ${CV_NATIVE_PREFIX:+-DCV_NATIVE_PREFIX="$CV_NATIVE_PREFIX"} "${ui[@]}" \
    ${CV_BUILD_BENCH:+-DCV_BUILD_BENCH="$CV_BUILD_BENCH"} >/dev/null || return
  cv_log "building ($preset)"
  cv_cmake_build "$preset" ${1:+--target "$@"}
}

# cv_cmake_build <preset> [cmake --build arguments...]: builds, and notes in the stage table how
# many compilations ccache answered (counted from a log of this build's own compilations,
# since the cache and its totals are shared with every other build on the machine).
# The log stays in the build folder (ccache.log: each file, then what ccache did with it), to
# find out which files missed.
cv_cmake_build() {
  local preset=$1 log rc=0
  shift
  log="$CV_ROOT/build/$preset/ccache.log"
  rm -f "$log"
  CCACHE_STATSLOG=$log cmake --build --preset "$preset" "$@" || rc=$?
  [[ -f $log ]] && cv_stage_note "$(awk '/^(direct|preprocessed)_cache_hit$/ {h++} /^cache_miss$/ {m++}
                                         END {printf "ccache %d hits, %d misses", h, m}' "$log")"
  return "$rc"
}

# cv_ctest <preset> [ctest arguments...]: the preset's tests, twice as many at once as there are
# CPUs to run on: many of them spend most of their time waiting (for a timer, a peer, a program
# they start), and one a CPU left the CPUs a third idle. Not under wine: there, at two a CPU, the
# stage was shorter on two CPUs (3:42 against 5:14), but tests that pass alone failed or ran out
# of time (a focus session's start, the setup test's second install), and each such test stops
# the landing.
# Tests that need something of which there is one (the desktop, a fixed port) hold a
# RESOURCE_LOCK on it and take turns.
cv_ctest() {
  local preset=$1 jobs=$(($(nproc) * 2))
  shift
  [[ $preset == windows ]] && jobs=$(nproc)
  ctest --preset "$preset" -j "$jobs" "$@"
}

# cv_reap_orphans "$@": first thing in a script that times stages. It runs the script again as a
# subreaper (prctl PR_SET_CHILD_SUBREAPER, through Debian's perl-base): a process whose parent
# ends before it then becomes this shell's child, not init's, and this shell collects its CPU
# time. afl-fuzz's persistent targets are such processes, so without it the fuzz stage showed a
# third of the CPU it used.
cv_reap_orphans() {
  [[ ${CV_REAPER:-} == "$$" || $(uname -m) != x86_64 ]] && return 0
  command -v perl >/dev/null || return 0
  export CV_REAPER=$$
  # 157 is prctl on x86-64, 36 PR_SET_CHILD_SUBREAPER; exec keeps the process, so the flag stays.
  exec perl -e 'syscall(157, 36, 1, 0, 0, 0); exec @ARGV or die "exec: $!"' bash "$(readlink -f -- "$0")" "$@"
}

# The stages of a run, each with its wall time and the CPU time of everything it ran, printed as
# one table when the script that began the run exits, whether it passed or not. A script called
# by that one (scripts/test-windows from scripts/test) adds its stages to the same table.
#
# cv_stage <name> <command> [arguments...]: runs one stage. The command is a program or a
# function that returns its failure (functions run here are not stopped by `set -e`).
# The CPU time is user + system time of the processes the stage ran, those left orphaned too when
# the script called cv_reap_orphans; daemons still running when the stage ends (wineserver) count
# in the stage in which they end.
cv_stage() {
  local name=$1 rc=0
  shift
  cv_stages_begin
  cv_log "$name"
  CV_STAGE_NAME=$name
  CV_STAGE_T0=$EPOCHREALTIME
  cv_cpu_ticks
  CV_STAGE_C0=$REPLY
  "$@" || rc=$?
  cv_stage_end "$rc"
  return "$rc"
}

# cv_stage_note <text>: a note for the stage in progress, shown beside its result.
cv_stage_note() {
  CV_STAGE_NOTE=$*
}

# Sets REPLY to the CPU time (clock ticks) used so far by this shell and the children it waited for.
cv_cpu_ticks() {
  local stat f
  read -r stat < /proc/$$/stat
  read -ra f <<< "${stat##*) }"  # the fields after the command name: state is f[0], utime f[11]
  REPLY=$((f[11] + f[12] + f[13] + f[14]))
}

# Records the stage in progress with the given result.
cv_stage_end() {
  [[ -n ${CV_STAGE_NAME:-} ]] || return 0
  local now=$EPOCHREALTIME
  cv_cpu_ticks
  # Wall time in milliseconds from the microsecond clock; CPU time in ticks converted likewise.
  local wall=$(( (${now//[!0-9]/} - ${CV_STAGE_T0//[!0-9]/}) / 1000 ))
  local cpu=$(( (REPLY - CV_STAGE_C0) * 1000 / $(getconf CLK_TCK) ))
  printf '%s\t%d\t%d\t%s\t%s\n' "$CV_STAGE_NAME" "$wall" "$cpu" "$1" "${CV_STAGE_NOTE:-}" >> "$CV_STAGES"
  CV_STAGE_NAME=
  CV_STAGE_NOTE=
}

# Makes this script the owner of the table, unless a calling script already is.
cv_stages_begin() {
  [[ -n ${CV_STAGES_SET:-} ]] && return 0
  CV_STAGES_SET=1
  trap 'cv_stages_exit' EXIT
  [[ -n ${CV_STAGES:-} ]] && return 0
  CV_STAGES=$(mktemp)
  export CV_STAGES
  CV_STAGES_OWNER=$$
  CV_RUN_T0=$EPOCHREALTIME
  cv_cpu_ticks
  CV_RUN_C0=$REPLY
}

# cv_stages_exit [<status>]: the status to end with, when a trap of the caller's own has run
# commands since the one that ended the script.
cv_stages_exit() {
  local rc=${1:-$?}
  # A stage cut short by `exit` (or a failing command under `set -e`) is recorded as failed.
  cv_stage_end "exit $rc"
  [[ ${CV_STAGES_OWNER:-} == "$$" ]] || return "$rc"
  local now=$EPOCHREALTIME
  cv_cpu_ticks
  local wall=$(( (${now//[!0-9]/} - ${CV_RUN_T0//[!0-9]/}) / 1000 ))
  local cpu=$(( (REPLY - CV_RUN_C0) * 1000 / $(getconf CLK_TCK) ))
  printf 'total\t%d\t%d\t%s\n' "$wall" "$cpu" "$( ((rc)) && echo "exit $rc" || echo ok)" >> "$CV_STAGES"
  cv_stages_print "$CV_STAGES" >&2
  rm -f "$CV_STAGES"
  return "$rc"
}

# Prints a table of stages (name, wall ms, CPU ms, result, note; tab-separated) as minutes:seconds.
cv_stages_print() {
  local cpus
  cpus=$(nproc)
  awk -F'\t' -v cpus="$cpus" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" '
    function mmss(ms) { return sprintf("%d:%04.1f", int(ms / 60000), (ms % 60000) / 1000) }
    BEGIN {
      printf "\nstages (%d CPUs; load average at the end %s)\n", cpus, load
      printf "%-40s %10s %10s %6s  %s\n", "stage", "wall", "CPU", "CPU/w", "result"
    }
    $1 == "total" { print "" }
    {
      r = ($2 > 0) ? sprintf("%.1f", $3 / $2) : "-"
      res = ($4 == "0") ? "ok" : ($4 ~ /^[0-9]+$/ ? "failed (" $4 ")" : $4)
      if ($5 != "") res = res "; " $5
      printf "%-40s %10s %10s %6s  %s\n", $1, mmss($2), mmss($3), r, res
    }' "$1"
}
