#!/usr/bin/env bash
# Installs everything and runs a sample calculation. The package goes into the
# active virtual environment, or else into the project environment .venv.
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
bash scripts/setup-system.sh
source scripts/python-env.sh
enter_python_env
python -m pip install --quiet --disable-pip-version-check .
tesvar "${1:-examples/h2.in}"
echo
echo "Run any input with: $tesvar_env_hint"
