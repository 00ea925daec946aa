#!/usr/bin/env bash
# Checks the thread rules of the code under the given folders (default: src): no nested event
# processing (processEvents), no worker waiting on the GUI (BlockingQueuedConnection) and no
# thread left to run on its own (detach). Comment lines and the text after // are ignored.
# Prints each finding as file:line: text and exits 1 when there is one, 0 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
folders=("$@")
[ ${#folders[@]} -gt 0 ] || folders=(src)
pattern='processEvents|BlockingQueuedConnection|(\.|->)detach[[:space:]]*\(|pthread_detach'
found=0
while IFS= read -r -d '' file; do
  # Only files with a match get here. Strips // comments and the lines that continue a
  # /* */ block ("*" first), then matches again.
  if hits=$(sed -e 's://.*$::' -e 's:^[[:space:]]*\*.*$::' "$file" | grep -nE "$pattern"); then
    while IFS= read -r hit; do
      echo "$file:$hit"
    done <<<"$hits"
    found=1
  fi
done < <(grep -rlEZ --include='*.cpp' --include='*.h' --include='*.c' "$pattern" "${folders[@]}" || true)
if [ "$found" -ne 0 ]; then
  echo "thread rules: the lines above pump events, block a worker on the GUI or detach a thread" >&2
fi
exit "$found"
