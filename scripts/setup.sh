#!/usr/bin/env bash
# Installs what building and testing quorvel needs, skipping what is already there:
# Debian packages (compiler, pkg-config, GoogleTest, {fmt}, zstd, ERFA) and the Python packages of
# requirements-dev.txt. Safe to run again; it does nothing when all is present.
# Where the system Python refuses pip installs, the Python packages go into the
# project's virtual environment .venv (scripts/python.sh says which interpreter is used).
set -euo pipefail
cd "$(dirname "$0")/.."

BASE=${PYTHON:-python3}
PY=${PY:-$(bash scripts/python.sh)}
venv="$PWD/.venv"

debs=(g++ make pkgconf libgtest-dev libfmt-dev libzstd-dev liberfa-dev)
if [ "$PY" = "$venv/bin/python" ]; then
  # Debian's Python makes virtual environments and builds extensions only with these.
  debs+=(python3-venv python3-dev)
fi
missing=()
for pkg in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [ "$PY" = "$venv/bin/python" ] && [ ! -x "$PY" ]; then
  echo "setup: $BASE refuses pip installs; creating the project's virtual environment in $venv"
  "$BASE" -m venv "$venv"
fi

if ! "$PY" - <<'PYEOF' 2>/dev/null
import importlib.metadata as md, sys
need = {"numpy": (1, 26), "pytest": (7,), "pytest-xdist": (3,), "scikit-build-core": (0, 10), "cmake": (3, 24), "ninja": (1, 10),
        "astropy": (5,), "astropy-iers-data": (0,), "zstandard": (0,), "scipy": (1, 10)}
for name, least in need.items():
    v = tuple(int(p) for p in md.version(name).split(".")[:len(least)] if p.isdigit())
    if v < least:
        sys.exit(1)
PYEOF
then
  echo "setup: installing Python packages from requirements-dev.txt"
  "$PY" -m pip install -q -r requirements-dev.txt
fi
