#!/usr/bin/env bash
# Runs every benchmark binary built under <build>/bench.
set -euo pipefail
build_dir=${1:-build}
export LD_LIBRARY_PATH="$PWD/$build_dir/driver${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
for b in "$build_dir"/bench/bin/*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
