# Sourced by the scripts that run a probe program under wine, after they set `run` (wine-run),
# `prefix` (the wine prefix) and `probe` (the .exe): a work folder removed at exit, `fail` that
# notes a failure in `failed` and goes on, and `probe ARGS...` that runs the program once and
# leaves rc, out (standard output) and err (standard error), without the "\r" of the runtime.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
probe() {
  "$run" "$prefix" "$probe" "$@" >"$work/out" 2>"$work/err"; rc=$?
  out=$(tr -d '\r' <"$work/out")
  err=$(tr -d '\r' <"$work/err")
}
