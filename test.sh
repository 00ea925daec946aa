#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Exits non-zero on any failure.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh"
cd "$here/${K7_BUILD_DIR:-build}"
# A test that fails is run once more, so that one miss of a timing-bound end-to-end test on a
# heavily loaded machine does not fail the whole run; a real fault fails twice. Every test that
# needed the second run is named at the end: each is a fault to find and mend, not to accept.
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
set +e
ctest --output-on-failure -j "${K7_JOBS:-$(nproc)}" --timeout 600 --repeat until-pass:2 "$@" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
set -e
# ctest prints one result line per run: "Test #N: <name> ....***Failed" (or ***Timeout ...).
# Disabled tests ("***Not Run (Disabled)") never ran and are not counted.
rerun="$(grep -v 'Not Run (Disabled)' "$log" | sed -nE 's/^.*Test +#[0-9]+: ([^ ]+) .*\*\*\*.*$/\1/p' | sort -u)"
if [ -n "$rerun" ]; then
  echo
  echo "Tests that failed their first run and were run again:"
  printf '  %s\n' $rerun
fi
exit "$rc"
