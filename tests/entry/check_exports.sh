#!/usr/bin/env bash
# The library's dynamic symbols: exactly the two exports and the counters defined, and no C
# allocator or C++ allocation operator imported. With a second argument (the target processor,
# aarch64 or x86_64) the file must also be a shared object for that machine.
set -euo pipefail
lib=$1
arch=${2:-}
status=0
if [[ -n $arch ]]; then
  case $arch in
    aarch64) machine=AArch64 ;;
    x86_64) machine=X86-64 ;;
    *) echo "no machine name known for $arch"; exit 1 ;;
  esac
  header=$(readelf -h "$lib")
  if ! grep -Eq "^ *Type: +DYN \(Shared object file\)" <<<"$header"; then echo "$lib is not a shared object"; status=1; fi
  if ! grep -Eq "^ *Machine: +.*$machine\b" <<<"$header"; then
    echo "$lib is not an $arch file: $(grep -E '^ *Machine:' <<<"$header")"; status=1
  fi
fi
allowed="entry_point help __fuel_remaining __runtime_signature __curr_memory_usage __total_memory_usage
__max_memory_usage __stravel_fuel_used __stravel_runtime_signature __stravel_device_memory_used
__stravel_host_memory_used"
required="entry_point help __fuel_remaining __runtime_signature __curr_memory_usage __total_memory_usage
__max_memory_usage"
defined=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//')
for s in $defined; do
  if ! grep -qw -- "$s" <<<"$allowed"; then echo "unexpected export: $s"; status=1; fi
done
for s in $required; do
  if ! grep -qx -- "$s" <<<"$defined"; then echo "missing export: $s"; status=1; fi
done
undefined=$(nm -D --undefined-only "$lib" | awk '{print $NF}' | sed 's/@.*//')
for s in malloc calloc realloc free aligned_alloc posix_memalign memalign valloc strdup \
         _Znwm _Znam _ZdlPv _ZdaPv _ZdlPvm _ZdaPvm _ZnwmSt11align_val_t _ZdlPvSt11align_val_t; do
  if grep -qx -- "$s" <<<"$undefined"; then echo "imports $s"; status=1; fi
done
exit $status
