#!/usr/bin/env bash
# System packages the build and the C++ tests need (Debian): a C++ compiler,
# CMake, GoogleTest and, for Debian's own Python 3.11, its venv module and C
# headers. Installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python-env.sh

need=()
command -v g++ >/dev/null || need+=(g++)
command -v cmake >/dev/null || need+=(cmake)
dpkg -s libgtest-dev >/dev/null 2>&1 || need+=(libgtest-dev)

if ! py=$(build_python); then
  echo "No Python 3.11 found; installing Debian's"
  need+=(python3.11 python3.11-venv python3.11-dev)
elif is_py311 "$py"; then
  exe=$(realpath "$("$py" -c 'import sys; print(sys.executable)')")
  has_headers=$("$py" -c 'import os, sysconfig
print(int(os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))))')
  if command -v dpkg >/dev/null && dpkg -S "$exe" >/dev/null 2>&1; then
    # A new project environment needs ensurepip, which Debian ships apart.
    if ! is_venv_python "$py" && ! "$py" -c 'import ensurepip' 2>/dev/null; then
      need+=(python3.11-venv)
    fi
    ((has_headers)) || need+=(python3.11-dev)
  elif ! ((has_headers)); then
    echo "error: $exe has no C headers (Python.h); install its development files" >&2
    exit 1
  fi
fi

if ((${#need[@]})); then
  sudo_cmd=""
  [[ $(id -u) -ne 0 ]] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq "${need[@]}"
fi
