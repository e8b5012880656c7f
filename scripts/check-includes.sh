#!/usr/bin/env bash
# Fails when a header under src does not compile on its own: each one is parsed (-fsyntax-only) in a
# translation unit that includes only it. The unity build hides a missing include behind the files batched
# before it; this check does not.
#   scripts/check-includes.sh [header...]    (all headers under src when none is named)
# CXX picks the compiler, JOBS the parallelism (default: the processor count).
set -euo pipefail
cd "$(dirname "$0")/.."

cxx=${CXX:-c++}
jobs=${JOBS:-$(nproc)}
# The include paths and definitions the build gives every source; no optimisation and no warnings, since
# only whether the header parses alone is checked.
flags=(-std=c++20 -fsyntax-only -DFMT_SHARED -DNDEBUG -Isrc -isystem /usr/include/uuid)

if [ $# -gt 0 ]; then
  headers=("$@")
else
  mapfile -t headers < <(find src -name '*.h' | sort)
fi

log_dir=$(mktemp -d)
trap 'rm -rf "$log_dir"' EXIT

check_one() {
  local header=$1 log_dir=$2 cxx=$3
  shift 3
  local rel=${header#src/}
  local log="$log_dir/$(echo "$rel" | tr '/' '_').log"
  if ! printf '#include "%s"\n' "$rel" | "$cxx" "$@" -x c++ - -o /dev/null >"$log" 2>&1; then
    echo "$header"
  else
    rm -f "$log"
  fi
}
export -f check_one

failed=$(printf '%s\n' "${headers[@]}" | xargs -P "$jobs" -I{} bash -c 'check_one "$@"' _ {} "$log_dir" "$cxx" "${flags[@]}")

if [ -n "$failed" ]; then
  while IFS= read -r header; do
    rel=${header#src/}
    echo "check-includes: $header does not compile alone:" >&2
    head -n 20 "$log_dir/$(echo "$rel" | tr '/' '_').log" >&2
  done <<<"$failed"
  echo "check-includes: $(echo "$failed" | wc -l) of ${#headers[@]} headers do not stand alone" >&2
  exit 1
fi
echo "check-includes: ${#headers[@]} headers compile alone"
