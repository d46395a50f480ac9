#!/usr/bin/env bash
# Installs everything and runs a sample calculation.
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
bash scripts/setup-system.sh
python3 -m pip install --quiet .
tesvar "${1:-examples/h2.in}"
