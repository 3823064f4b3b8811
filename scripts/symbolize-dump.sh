#!/usr/bin/env bash
# Reads a minidump as crash tooling does: symbol files for the given binaries (dump_syms), then
# the symbolised stack walk of every thread (minidump_stackwalk) on standard output.
#
#   scripts/symbolize-dump.sh <dump.dmp> <binary> [<binary>...]
#
# Symbol files are laid out as minidump_stackwalk looks them up,
# <store>/<module>/<id>/<module>.sym, in a temporary store, or in ORVANE_SYMBOL_STORE when set
# (kept there for later runs). The tools come from ORVANE_MINIDUMP_TOOLS_DIR, else from the
# npm package `minidump` that scripts/install-deps.sh caches. The tools' own logging goes to
# standard error only when a step fails (or always with ORVANE_VERBOSE=1).
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 <dump.dmp> <binary> [<binary>...]" >&2
  exit 2
fi
dump="$1"
shift
if [ ! -f "$dump" ]; then
  echo "symbolize-dump: no dump at $dump" >&2
  exit 2
fi

cache="${ORVANE_DEPS_CACHE:-$HOME/.cache/orvane}"
tools="${ORVANE_MINIDUMP_TOOLS_DIR:-$cache/minidump-0.26.0/node_modules/minidump/bin/linux-x64}"
for tool in dump_syms minidump_stackwalk; do
  if [ ! -x "$tools/$tool" ]; then
    echo "symbolize-dump: $tools/$tool missing; run scripts/install-deps.sh" >&2
    exit 2
  fi
done

work="$(mktemp -d "${TMPDIR:-/tmp}/orvane-symbolize.XXXXXX")"
trap 'rm -rf "$work"' EXIT
store="${ORVANE_SYMBOL_STORE:-$work/symbols}"
log="$work/tools.log"

# Prints the tools' log when asked to, or when the step that wrote it failed.
show_log() {
  if [ "${ORVANE_VERBOSE:-0}" = 1 ] || [ "$1" != 0 ]; then cat "$log" >&2; fi
}

for binary in "$@"; do
  status=0
  "$tools/dump_syms" "$binary" >"$work/module.sym" 2>"$log" || status=$?
  show_log "$status"
  if [ "$status" != 0 ]; then
    echo "symbolize-dump: dump_syms failed for $binary; its frames stay unsymbolised" >&2
    continue
  fi
  # First line: MODULE <os> <arch> <id> <name>
  read -r keyword _ _ id name <"$work/module.sym" || true
  if [ "${keyword:-}" != MODULE ] || [ -z "${id:-}" ] || [ -z "${name:-}" ]; then
    echo "symbolize-dump: unexpected symbol file header for $binary" >&2
    continue
  fi
  mkdir -p "$store/$name/$id"
  mv "$work/module.sym" "$store/$name/$id/$name.sym"
done

status=0
"$tools/minidump_stackwalk" "$dump" "$store" 2>"$log" || status=$?
show_log "$status"
exit "$status"
