#!/usr/bin/env bash
# Developer build: compiles the extension modules and the C++ unit tests into
# BUILD_DIR (default build/dev) and copies the modules into src/tesvar, so that
# `PYTHONPATH=src python -m pytest` runs the working tree without installing it.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build/dev}"
shift || true
cmake -S . -B "$build_dir" -G Ninja -DTESVAR_DEV_INPLACE=ON -DTESVAR_BUILD_TESTS=ON \
  -Dpybind11_DIR="$(python3 -m pybind11 --cmakedir)" \
  -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build "$build_dir" "$@"
