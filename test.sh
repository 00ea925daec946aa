#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Exits non-zero on any failure.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh"
cd "$here/${K7_BUILD_DIR:-build}"
ctest --output-on-failure -j "${K7_JOBS:-$(nproc)}" --timeout 600 "$@"
