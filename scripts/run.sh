#!/usr/bin/env bash
# The main job: the host loads the library and runs it.
set -euo pipefail
build_dir=${1:-build}
host="$build_dir/bin/nembra-host"
if [ ! -x "$host" ]; then
  echo "run: $host is not built yet"
  exit 1
fi
export LD_LIBRARY_PATH="$PWD/$build_dir/driver${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
# A cross build's programs run through the emulator that NEMBRA_EMULATOR names (the Makefile sets it).
emu=(${NEMBRA_EMULATOR:-})
"${emu[@]}" "$host" --help-text
"${emu[@]}" "$host" --track num_hyperedges=10000 --seed 0
