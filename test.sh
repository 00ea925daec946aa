#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Exits non-zero on any failure.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh"
cd "$here/${K7_BUILD_DIR:-build}"
# A few end-to-end tests (ptys, servers, the simulator) depend on timing and can miss under a
# heavily loaded machine; one re-run of a failed test keeps such a miss from failing the run,
# while a real fault fails twice.
ctest --output-on-failure -j "${K7_JOBS:-$(nproc)}" --timeout 600 --repeat until-pass:2 "$@"
