#!/usr/bin/env bash
# Installs what is missing, builds, and runs K7Tool with the given arguments.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh" >&2
# A user's own server from the build tree keeps its files (SYSTEM.ini, Access.BIN, caches, log
# jobs' files) in the user's folder, which only this account may enter and write.
data="${K7TOOL_DATA:-${XDG_DATA_HOME:-$HOME/.local/share}/k7tool}"
if [ -L "$data" ]; then
  echo "run.sh: $data is a symbolic link; K7Tool keeps its files only in a real folder" >&2
  exit 1
fi
mkdir -p -m 0700 "$data"
chmod go-rwx "$data"
exec "$here/${K7_BUILD_DIR:-build}/src/app/K7Tool" "$@"
