#!/usr/bin/env bash
# The whole suite under AddressSanitizer with UndefinedBehaviorSanitizer, then under ThreadSanitizer: for
# anyone to run before a release (CI runs `make test`). Each suite builds its own tree (build-sanitize,
# build-tsan); JOBS sets the build and test parallelism, as for make.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${JOBS:-$(nproc)}"
make test-sanitize JOBS="$jobs"
make test-tsan JOBS="$jobs"
