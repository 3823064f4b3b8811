#!/usr/bin/env bash
# Soak test: bench/soak.sh MINUTES [extra options of bench/soak.py]
# Builds the release preset's Orvane, probe, orvane-devagent and orvane-devupdate, then runs a
# connected Orvane under steady traffic for MINUTES, sampling resident memory, descriptors and
# threads each minute; fails when any of them trends upward (bench/soak.py says how).
set -euo pipefail
cd "$(dirname "$0")/.."
minutes="${1:?usage: bench/soak.sh MINUTES [--sample-seconds N]}"
shift
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" \
  --target Orvane probe orvane-devagent orvane-devupdate >/dev/null
exec python3 bench/soak.py "$minutes" --build build/release "$@"
