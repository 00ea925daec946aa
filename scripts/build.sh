#!/usr/bin/env bash
# Configures and builds K7Tool into ./build (or $K7_BUILD_DIR). Extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${K7_BUILD_DIR:-build}
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${K7_BUILD_TYPE:-RelWithDebInfo} "$@"
fi
cmake --build "$build_dir" -j "${K7_JOBS:-$(nproc)}"
