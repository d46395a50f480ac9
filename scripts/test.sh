#!/usr/bin/env bash
# Installs everything and runs every test: the C++ core unit tests (CTest) and
# the Python tests against the installed package. The package goes into the
# active virtual environment, or else into the project environment .venv.
set -euo pipefail
cd "$(dirname "$0")/.."
# Every processor this process may run on: nproc alone would count only
# OMP_NUM_THREADS (or OMP_THREAD_LIMIT) of them, which users set to 1 for
# repeatable energies. cmake --build and the package build both read it.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)}"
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
