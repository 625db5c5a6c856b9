#!/usr/bin/env bash
# Runs the hyperparameter reader's fuzz target (built by `cmake --build <build> --target fuzz`).
#   FUZZ_RUNS   number of inputs (default 3000000)
set -euo pipefail
build_dir=${1:-build}
runs=${FUZZ_RUNS:-3000000}
target="$build_dir/bin/fuzz_hyperparameters"
if [ ! -x "$target" ]; then
  echo "fuzz: $target is not built (no libFuzzer in this compiler?)"
  exit 1
fi
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
i=0
for seed in '{}' '{"refinement": 500, "edge_flag_cap": 256}' '{"a": [1, -2, 3.5e-3, true, false, null]}' \
            '{"s": "x\n\u00e9\ud83d\ude00\"\\"}' '{"o": {"p": {"q": []}}}' '[1]' '"str"' '-0' '{"k":1,"k":2}' \
            '{"n": 18446744073709551616, "m": -9223372036854775809, "e": 1e308}'; do
  printf '%s' "$seed" >"$corpus/seed$i"
  i=$((i + 1))
done
"$target" -runs="$runs" -max_len=1024 -seed=1 -print_final_stats=1 "$corpus"
