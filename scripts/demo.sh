#!/usr/bin/env bash
# Installs everything and runs a sample calculation. The package goes into the
# active virtual environment, or else into the project environment .venv.
set -euo pipefail
cd "$(dirname "$0")/.."
# Every processor this process may run on: nproc alone would count only
# OMP_NUM_THREADS (or OMP_THREAD_LIMIT) of them, which users set to 1 for
# repeatable energies. cmake --build and the package build both read it.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)}"
bash scripts/setup-system.sh
source scripts/python-env.sh
enter_python_env
python -m pip install --quiet --disable-pip-version-check .
tesvar "${1:-examples/h2.in}"
echo
echo "Run any input with: $tesvar_env_hint"
