#!/usr/bin/env bash
# The same results on both targets: runs the host of the native build and the host of the aarch64
# build (under the emulator) on the same generated instances and real hypergraphs, and requires
# byte-identical instance files (--write-hgr), partitions (--write-partition) and printed results.
# Only timings, the fuel left and the runtime signature may differ: the two targets' code has
# different basic blocks; those figures are printed side by side. So may the in-use memory count
# left after the call: the solver's profiling lines are texts built by the unmetered formatting
# routines and released by metered code, so the count drops by each line's capacity, which grows
# with the digits of its timings (a slower run, as under the emulator, can end 38 bytes lower). The two libraries must export the
# same names, and a budget too small for a solve must end with 87 on both.
#
#   scripts/compare-targets.sh [NATIVE_BUILD [CROSS_BUILD]]   (default: build build-aarch64)
set -euo pipefail
native=${1:-build}
cross=${2:-build-aarch64}
emu=(${NEMBRA_EMULATOR:-qemu-aarch64})
for b in "$native" "$cross"; do
  if [ ! -x "$b/bin/nembra-host" ] || [ ! -f "$b/lib/libnembra.so" ]; then
    echo "compare: $b/bin/nembra-host or $b/lib/libnembra.so is not built yet"
    exit 1
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
checks=0

# run <build> <tag> <host options...>: output in $work/<tag>.out, exit status in $work/<tag>.rc
run() {
  local build=$1 tag=$2
  shift 2
  local prefix=()
  [ "$build" = "$cross" ] && prefix=("${emu[@]}")
  local rc=0
  LD_LIBRARY_PATH="$PWD/$build/driver" "${prefix[@]}" "$build/bin/nembra-host" \
    --lib "$build/lib/libnembra.so" --kernels "$build/lib/libnembra_kernels.so" "$@" \
    >"$work/$tag.out" 2>&1 || rc=$?
  echo "$rc" >"$work/$tag.rc"
}

# What may differ between the targets: timings, the fuel left and the runtime signature.
results() {
  sed -E -e '/[0-9.]+ms( |\)|$)/d' -e '/^(generate|solve)_ms:/d' -e '/^(fuel_remaining|runtime_signature|curr_memory_usage):/d' \
    -e 's/,"(generate|solve)_ms":[0-9.eE+-]+//g' "$1"
}

same() {  # same <what> <file a> <file b>
  checks=$((checks + 1))
  if cmp -s "$2" "$3"; then return 0; fi
  echo "compare: FAILED: $1 differ"
  diff "$2" "$3" | head -20 || true
  failures=$((failures + 1))
}

figure() { grep -m1 "^$1:" "$2" | awk '{print $2}'; }

compare_case() {  # compare_case <name> <host options...>
  local name=$1
  shift
  for side in native cross; do
    local build=$native
    [ $side = cross ] && build=$cross
    run "$build" "$name.$side" "$@" --json --write-partition "$work/$name.$side.part" \
      $([ "${WRITE_HGR:-1}" = 1 ] && echo --write-hgr "$work/$name.$side.hgr")
  done
  same "$name: exit statuses" "$work/$name.native.rc" "$work/$name.cross.rc"
  [ "${WRITE_HGR:-1}" = 1 ] && same "$name: --write-hgr files" "$work/$name.native.hgr" "$work/$name.cross.hgr"
  same "$name: --write-partition files" "$work/$name.native.part" "$work/$name.cross.part"
  results "$work/$name.native.out" >"$work/$name.native.res"
  results "$work/$name.cross.out" >"$work/$name.cross.res"
  same "$name: printed results" "$work/$name.native.res" "$work/$name.cross.res"
  printf '%-26s %6s nodes, fuel left %s / %s, signature %s / %s, in use after %s / %s\n' "$name" \
    "$(wc -l <"$work/$name.native.part")" \
    "$(figure fuel_remaining "$work/$name.native.out")" "$(figure fuel_remaining "$work/$name.cross.out")" \
    "$(figure runtime_signature "$work/$name.native.out")" "$(figure runtime_signature "$work/$name.cross.out")" \
    "$(figure curr_memory_usage "$work/$name.native.out")" "$(figure curr_memory_usage "$work/$name.cross.out")"
}

echo "compare: $native against $cross (through ${emu[*]}); figures as native / aarch64"
for size in 1000 10000 50000; do
  for seed in 0 42 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef; do
    compare_case "generated-$size-${seed:0:8}" --track "num_hyperedges=$size" --seed "$seed"
  done
done
# Real hypergraphs beside the checkout, when they are there.
for f in ibm01.hgr ws_4elt.graph.hgr; do
  for dir in ../shared/instances ../../shared/instances; do
    if [ -f "$dir/$f" ]; then
      WRITE_HGR=0 compare_case "read-${f%%.*}" --read-hgr "$dir/$f"
      break
    fi
  done
done

# A budget too small for a solve ends with 87 on both targets.
for side in native cross; do
  build=$native
  [ $side = cross ] && build=$cross
  run "$build" "fuel.$side" --track num_hyperedges=1000 --fuel 10000
done
checks=$((checks + 1))
if [ "$(cat "$work/fuel.native.rc")" = 87 ] && [ "$(cat "$work/fuel.cross.rc")" = 87 ]; then
  echo "fuel budget of 10000: exit 87 on both"
else
  echo "compare: FAILED: a spent budget exits $(cat "$work/fuel.native.rc") natively and $(cat "$work/fuel.cross.rc") on aarch64 (87 expected)"
  failures=$((failures + 1))
fi

# Both libraries export the same names.
for side in native cross; do
  build=$native
  [ $side = cross ] && build=$cross
  nm -D --defined-only "$build/lib/libnembra.so" | awk '{print $3}' | sort >"$work/exports.$side"
done
same "the libraries' exports" "$work/exports.native" "$work/exports.cross"

echo "$((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
