#!/usr/bin/env bash
# Installs what building and testing quorvel needs, skipping what is already there:
# Debian packages (compiler, pkg-config, GoogleTest, {fmt}, zstd, ERFA) and the Python packages of
# requirements-dev.txt. Safe to run again; it does nothing when all is present.
set -euo pipefail
cd "$(dirname "$0")/.."

debs=(g++ make pkgconf libgtest-dev libfmt-dev libzstd-dev liberfa-dev)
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

PY=${PYTHON:-python3}
if ! $PY - <<'PYEOF' 2>/dev/null
import importlib.metadata as md, sys
need = {"numpy": (1, 26), "pytest": (7,), "scikit-build-core": (0, 10), "cmake": (3, 24), "ninja": (1, 10),
        "astropy": (5,), "astropy-iers-data": (0,), "zstandard": (0,)}
for name, least in need.items():
    v = tuple(int(p) for p in md.version(name).split(".")[:len(least)] if p.isdigit())
    if v < least:
        sys.exit(1)
PYEOF
then
  echo "setup: installing Python packages from requirements-dev.txt"
  $PY -m pip install -q -r requirements-dev.txt
fi
