#!/usr/bin/env bash
# Installs what is missing, builds, and runs K7Tool with the given arguments.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh" >&2
exec "$here/${K7_BUILD_DIR:-build}/src/app/K7Tool" "$@"
