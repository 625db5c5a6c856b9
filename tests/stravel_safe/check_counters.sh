#!/usr/bin/env bash
# The GPU access package's four counters in the library's dynamic symbol table: 8-byte data
# objects, naturally aligned, in zero-initialised storage.
set -euo pipefail
lib=$1
status=0
for name in __stravel_fuel_used __stravel_runtime_signature __stravel_device_memory_used \
            __stravel_host_memory_used; do
  line=$(nm -D -S --defined-only "$lib" | awk -v n="$name" '$4 == n || $4 ~ "^" n "@"' | head -1)
  if [[ -z $line ]]; then echo "missing export: $name"; status=1; continue; fi
  read -r addr size type _ <<<"$line"
  if [[ $type != B ]]; then echo "$name is not zero-initialised data (type $type)"; status=1; fi
  if (( 16#$size != 8 )); then echo "$name is $((16#$size)) bytes"; status=1; fi
  if (( 16#$addr % 8 != 0 )); then echo "$name is not 8-byte aligned"; status=1; fi
done
exit $status
