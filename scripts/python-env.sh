# Sourced by the install scripts from the repository root. Chooses the Python
# tesvar is installed into: the virtual environment already active, or else
# the project's own one in .venv, made on first use from a Python 3.11 and
# reused afterwards. Distribution Pythons (Debian's among them) refuse
# `pip install` outside a virtual environment, so nothing goes into those.

project_venv=.venv

# Exit status 0 when interpreter $1 is a Python 3.11.
is_py311() {
  "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11))' 2>/dev/null
}

# Exit status 0 when interpreter $1 runs inside a virtual environment.
is_venv_python() {
  "$1" -c 'import sys; sys.exit(sys.prefix == sys.base_prefix)' 2>/dev/null
}

# Exit status 0 when python3 on PATH runs inside a virtual environment.
in_active_venv() {
  command -v python3 >/dev/null && is_venv_python python3
}

# Exit status 0 when the project environment exists with pip in it (making it
# can stop half way, e.g. when ensurepip is missing).
project_venv_ready() {
  [[ -e $project_venv/bin/python ]] && "$project_venv/bin/python" -c 'import pip' 2>/dev/null
}

# Prints the Python 3.11 a new project environment is made from.
base_python() {
  local py
  for py in python3 python3.11; do
    if command -v "$py" >/dev/null && is_py311 "$py"; then
      command -v "$py"
      return 0
    fi
  done
  return 1
}

# Prints the interpreter the package will be built with: the active
# environment's, the existing project environment's, or the one a new project
# environment would be made from. Fails when there is no Python 3.11.
build_python() {
  if in_active_venv; then
    command -v python3
  elif project_venv_ready; then
    echo "$project_venv/bin/python"
  else
    base_python
  fi
}

# Makes the chosen environment the current one for the rest of the script:
# `python` and `tesvar` then resolve inside it.
enter_python_env() {
  if in_active_venv; then
    if ! is_py311 python3; then
      echo "error: the active virtual environment runs $(python3 -V 2>&1); tesvar needs Python 3.11" >&2
      return 1
    fi
    tesvar_env_hint="tesvar INPUT   (in this virtual environment)"
    return 0
  fi
  if ! project_venv_ready; then
    local base
    if ! base=$(base_python); then
      echo "error: no Python 3.11 found (tried python3 and python3.11)" >&2
      return 1
    fi
    echo "Making the project environment $project_venv from $base ($("$base" -V 2>&1))"
    "$base" -m venv --clear "$project_venv"
  fi
  if ! is_py311 "$project_venv/bin/python"; then
    echo "error: $project_venv does not run Python 3.11; remove it and run this script again" >&2
    return 1
  fi
  VIRTUAL_ENV="$PWD/$project_venv"
  PATH="$VIRTUAL_ENV/bin:$PATH"
  export VIRTUAL_ENV PATH
  unset PYTHONHOME
  tesvar_env_hint="$project_venv/bin/tesvar INPUT   (or: source $project_venv/bin/activate; tesvar INPUT)"
}
