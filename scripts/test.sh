#!/usr/bin/env bash
# Installs everything and runs every test: the C++ core unit tests (CTest) and
# the Python tests against the installed package. The package goes into the
# active virtual environment, or else into the project environment .venv.
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
# PySCF and BLAS threads only contend with each other in small test problems.
export OMP_NUM_THREADS="${OMP_NUM_THREADS:-1}"
bash scripts/setup-system.sh
source scripts/python-env.sh
enter_python_env
python -m pip install --quiet --disable-pip-version-check ".[test]"

cmake -S . -B build/ctest -DTESVAR_BUILD_MODULES=OFF -DTESVAR_BUILD_TESTS=ON >/dev/null
cmake --build build/ctest
ctest --test-dir build/ctest --output-on-failure

python -m pytest -q tests
