#!/usr/bin/env bash
# Builds and installs the extension with pip into the given interpreter, keeping
# the CMake build directory so that rebuilds are incremental. pip's own output
# goes to a log; the compiler's progress lines ("[12/201] Building CXX object ...")
# are shown as they come, and on failure the end of the log.
# Usage: scripts/build.sh PYTHON BUILD_DIR JOBS
set -uo pipefail
cd "$(dirname "$0")/.."
py=$1 build_dir=$2 jobs=$3
mkdir -p "$build_dir"
log="$build_dir/pip-install.log"
echo "build: compiling into $build_dir (full log: $log)"
CMAKE_BUILD_PARALLEL_LEVEL=$jobs "$py" -m pip install -v --root-user-action=ignore --no-build-isolation \
  --config-settings=build-dir="$build_dir" --config-settings=cmake.define.QV_BUILD_TESTS=ON \
  --config-settings=cmake.define.QV_WERROR=ON . 2>&1 \
  | tee "$log" | grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] '
status=${PIPESTATUS[0]}
if [ "$status" -ne 0 ]; then
  echo "build: failed; the end of $log:"
  tail -n 80 "$log"
  exit "$status"
fi
echo "build: installed into $("$py" -c 'import sys; print(sys.prefix)')"
