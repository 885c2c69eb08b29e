# Shared by scripts/demo and scripts/test: install what the build needs, then configure and build.
set -euo pipefail
CV_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# ccache shares its objects between clones of the tree: paths are taken relative to the
# tree, the build folder is not part of the key, and the precompiled headers are reusable.
export CCACHE_BASEDIR="$CV_ROOT" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"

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

# cv_build <preset> [targets...]
cv_build() {
  local preset=$1; shift
  cv_log "configuring ($preset)"
  cmake --preset "$preset" -S "$CV_ROOT" >/dev/null
  cv_log "building ($preset)"
  cmake --build --preset "$preset" ${1:+--target "$@"}
}
