#!/usr/bin/env bash
# Prints the Python interpreter that the build, the tests and the demo use.
# That is $PYTHON (default python3), unless it refuses pip installs of its own
# (the externally-managed marker of current Debian and Ubuntu) and is not a
# virtual environment already: then the project's virtual environment .venv,
# which scripts/setup.sh creates. Prints only; creates nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
base=${PYTHON:-python3}
managed=$("$base" - <<'PYEOF' 2>/dev/null || echo no
import os, sys, sysconfig
in_venv = sys.prefix != sys.base_prefix
marker = os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")
print("yes" if os.path.exists(marker) and not in_venv else "no")
PYEOF
)
if [ "$managed" = yes ]; then
  echo "$PWD/.venv/bin/python"
else
  command -v "$base"
fi
