#!/usr/bin/env bash
# The README's demo (run by `make demo` after the dev build).
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 scripts/demo.py
