#!/usr/bin/env bash
# The threaded walk's look at every name before its threads start, against
# the walk in table order: peak RSS and time on archives of many names
# whose first entry fails at once (its directory does not exist), so that
# nothing but that look is measured.
#   bash bench/names.sh [PAKREND]   (default: a release build in build-bench)
# Shapes: 4,000,000 names "nodir/%020d" (a 128 MB table) and 500,000 short
# ones "nodir/%d". Three runs each, interleaved; the medians are printed.
set -euo pipefail
cd "$(dirname "$0")/.."
pakrend=${1:-}
if [[ -z $pakrend ]]; then
  cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build-bench -j "$(nproc)" --target pakrend >/dev/null
  pakrend=$PWD/build-bench/pakrend
fi
data=${PAKREND_BENCH_DATA:-/tmp/pakrend-bench}/names
mkdir -p "$data"
python3 - "$data" <<'PY'
import os, struct, sys
def make(path, n, fmt):
    if os.path.exists(path):
        return
    count = n + 1
    offset = 16 + 32 * count  # every entry empty: all data offsets alike
    with open(path + ".part", "wb") as f:
        f.write(b"\0" * 12 + struct.pack("<I", count))
        chunk = bytearray()
        for i in range(n):
            chunk += (fmt % i).encode().ljust(28, b"\0") + struct.pack("<I", offset)
            if len(chunk) > 1 << 24:
                f.write(chunk)
                chunk = bytearray()
        f.write(chunk + b"\0" * 28 + struct.pack("<I", offset))
    os.rename(path + ".part", path)
make(os.path.join(sys.argv[1], "long.pak"), 4000000, "nodir/%020d")
make(os.path.join(sys.argv[1], "short.pak"), 500000, "nodir/%d")
PY
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for shape in long short; do
  for jobs in 1 2; do : >"$work/$shape-$jobs"; done
  for run in 1 2 3; do
    for jobs in 1 2; do
      # The run fails by design (no directory "nodir"): only its cost counts.
      (cd "$work" && { /usr/bin/time -f '%e %M' "$pakrend" -j "$jobs" "$data/$shape.pak" 2>&1 >/dev/null || true; } |
        tail -n 1 >>"$work/$shape-$jobs")
    done
  done
  for jobs in 1 2; do
    sort -n "$work/$shape-$jobs" | sed -n 2p |
      awk -v shape="$shape" -v jobs="$jobs" '{ printf "%-5s -j %s: %6.2f s  %8.1f MiB\n", shape, jobs, $1, $2 / 1024 }'
  done
done
