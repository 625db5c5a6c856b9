#!/usr/bin/env bash
# No fused multiply-add in the built code: every product and sum of the float formulas rounds on
# its own on every target. 64-bit Arm fuses by default, so this looks for its fused instructions
# (scalar and vector) in each file given.
#   check_no_fused.sh OBJDUMP FILE...
set -euo pipefail
objdump=$1
shift
status=0
for f in "$@"; do
  fused=$("$objdump" -d --no-show-raw-insn "$f" | grep -E $'\t(fmadd|fmsub|fnmadd|fnmsub|fmla|fmls)\t' || true)
  if [[ -n $fused ]]; then
    echo "$f has $(wc -l <<<"$fused") fused multiply-add instructions, e.g.:"
    head -5 <<<"$fused"
    status=1
  fi
done
exit $status
