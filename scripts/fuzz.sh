#!/usr/bin/env bash
# Runs the fuzz targets (built by `cmake --build <build> --target fuzz`): the hyperparameter
# reader, the whole hyperparameter road (reader, map, settings lines) and the hMETIS file reader.
#   FUZZ_RUNS   number of inputs per target (default 3000000)
set -euo pipefail
build_dir=${1:-build}
runs=${FUZZ_RUNS:-3000000}
for t in fuzz_hyperparameters fuzz_hyperparameter_road fuzz_hgr; do
  if [ ! -x "$build_dir/bin/$t" ]; then
    echo "fuzz: $build_dir/bin/$t is not built (no libFuzzer in this compiler?)"
    exit 1
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs one target over a fresh corpus made of the given seed texts.
run_target() {
  local target=$1
  shift
  local corpus="$work/$target"
  mkdir -p "$corpus"
  local i=0
  for seed in "$@"; do
    printf '%s' "$seed" >"$corpus/seed$i"
    i=$((i + 1))
  done
  echo "fuzz: $target"
  "$build_dir/bin/$target" -runs="$runs" -max_len=1024 -seed=1 -print_final_stats=1 "$corpus"
}

run_target fuzz_hyperparameters '{}' '{"refinement": 500, "edge_flag_cap": 256}' \
  '{"a": [1, -2, 3.5e-3, true, false, null]}' '{"s": "x\n\u00e9\ud83d\ude00\"\\"}' '{"o": {"p": {"q": []}}}' \
  '[1]' '"str"' '-0' '{"k":1,"k":2}' '{"n": 18446744073709551616, "m": -9223372036854775809, "e": 1e308}'
run_target fuzz_hyperparameter_road '{"refinement": 500, "edge_flag_cap": 256}' '{"refinement": -3}' \
  '{"refinement": 1.5e300, "edge_flag_cap": 9223372036854775808}' '{"refinement": "400", "x": [null, true, {"k": -0.0}]}' \
  '{"edge_flag_cap": 0.1, "refinement": 1e-7, "r": 123456789012345678901234567890}' \
  '{"refinement": {"refinement": [1, 2]}, "refinement": 50}' '{"\u00e9": "\ud83d\ude00\n", "refinement": 5000}'
run_target fuzz_hgr $'3 4\n1 2\n2 3 4\n4\n' $'% c\n2 5 \r\n1 5\r\n% d\n2 3 4\n\n' $'2 3 1\n1 2 3\n2 1\n' \
  $'2 3 11\n' $'1 3\n2 2\n' $'0 64\n' $'4 4\n1 2\n3 4\n1 3\n2 4\n'
