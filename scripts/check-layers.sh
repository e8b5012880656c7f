#!/usr/bin/env bash
# Fails when a source file includes a header from a layer above its own. Layers, lowest first:
# base; platform; types; common; storage; sql; protocol and net; main. Each file's folder is its layer.
set -euo pipefail
cd "$(dirname "$0")/.."

rank_of() {
  case "$1" in
    base/*) echo 0 ;;
    platform/*) echo 1 ;;
    types/*) echo 2 ;;
    common/*) echo 3 ;;
    storage/*) echo 4 ;;
    sql/*) echo 5 ;;
    protocol/* | net/*) echo 6 ;;
    main/*) echo 7 ;;
    *) echo "" ;;
  esac
}

status=0
while IFS= read -r -d '' file; do
  rel=${file#src/}
  own=$(rank_of "$rel")
  if [ -z "$own" ]; then
    echo "check-layers: $file is in no known layer" >&2
    status=1
    continue
  fi
  while IFS= read -r inc; do
    target=$(rank_of "$inc")
    [ -z "$target" ] && continue
    if [ "$target" -gt "$own" ]; then
      echo "check-layers: $file includes \"$inc\" from a higher layer" >&2
      status=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find src \( -name '*.h' -o -name '*.cpp' \) -print0)

# Every file call goes through platform::FileLayer, where the fault layer reaches it: no system file call
# and no std::filesystem call that looks at or changes the file system outside src/platform.
syscalls='(^|[^A-Za-z0-9_])::(open|openat|stat|lstat|fstat|fstatat|read|pread|write|pwrite|unlink|unlinkat|rename|mkdir|rmdir|opendir|fsync|fdatasync|ftruncate|close|mmap|link|symlink|realpath)\('
fscalls='\b(fs|std::filesystem)::(remove|remove_all|create_director(y|ies)|create_symlink|create_hard_link|rename|copy|copy_file|resize_file|permissions|symlink_status|status|exists|file_size|is_directory|is_regular_file|directory_iterator|recursive_directory_iterator|last_write_time|canonical|weakly_canonical|space)\b'
if found=$(grep -rnE "$syscalls|$fscalls" src --include='*.h' --include='*.cpp' | grep -v '^src/platform/'); then
  echo "check-layers: file calls outside src/platform (use platform::FileLayer):" >&2
  echo "$found" >&2
  status=1
fi

# Inside sql/execution the engine sits on top: only it includes its own folder. Below the executors lie the
# services record the engine hands them, and under that the shared small headers of base/.
inc='[[:space:]]*#[[:space:]]*include[[:space:]]*"sql/execution/'
if found=$(grep -rnE "^${inc}engine/" src/sql --include='*.h' --include='*.cpp' | grep -v '^src/sql/execution/engine/'); then
  echo "check-layers: sql/execution/engine included from below the engine:" >&2
  echo "$found" >&2
  status=1
fi
if found=$(grep -rnE "^$inc" src/sql/execution/services --include='*.h' --include='*.cpp' |
           grep -vE ":[0-9]+:${inc}(base|services|change_events|query_registry|prepared)/"); then
  echo "check-layers: sql/execution/services includes an executor:" >&2
  echo "$found" >&2
  status=1
fi
if found=$(grep -rnE "^$inc" src/sql/execution/base --include='*.h' --include='*.cpp' | grep -vE ":[0-9]+:${inc}base/"); then
  echo "check-layers: sql/execution/base includes a folder above it:" >&2
  echo "$found" >&2
  status=1
fi
# Planning stays out of execution: the planner and the optimizer read no executor, and what execution knows
# that the optimizer needs comes through the interfaces the optimizer declares.
if found=$(grep -rnE "^${inc}" src/sql/planner src/sql/optimizer --include='*.h' --include='*.cpp'); then
  echo "check-layers: sql/planner or sql/optimizer includes sql/execution:" >&2
  echo "$found" >&2
  status=1
fi
exit $status
