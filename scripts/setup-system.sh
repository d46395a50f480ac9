#!/usr/bin/env bash
# System packages the build and the C++ tests need (Debian): a C++ compiler,
# CMake and GoogleTest. Installs only what is missing.
set -euo pipefail
need=()
command -v g++ >/dev/null || need+=(g++)
command -v cmake >/dev/null || need+=(cmake)
dpkg -s libgtest-dev >/dev/null 2>&1 || need+=(libgtest-dev)
if ((${#need[@]})); then
  sudo_cmd=""
  [[ $(id -u) -ne 0 ]] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq "${need[@]}"
fi
