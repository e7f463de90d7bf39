#!/usr/bin/env bash
# Builds pakrend for release and runs the benchmark.
#   bash bench/run.sh            all three shapes, five runs each (about 10 GiB of data)
#   bash bench/run.sh --smoke    one tiny shape, one run: seconds
#   bash bench/run.sh --reextract  the small shape over its own earlier output
#   bash bench/run.sh --create   making an archive of each shape's files:
#                                --create DIR and --like against tar cf,
#                                bsdtar cf, zip -0 -r and a floor (add shape
#                                names to choose: small, medium, large)
#   bash bench/run.sh --data-paths the large shape's data paths, on this
#                                  file system, tmpfs, and loop-mounted XFS
#                                  and btrfs where mkfs.xfs and mkfs.btrfs are
# The data goes to $PAKREND_BENCH_DATA (default: a folder under /tmp), never
# into the repository.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
for tool in bsdtar:libarchive-tools unzip:unzip zip:zip /usr/bin/time:time python3:python3; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool##*:}")
done
if ((${#missing[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPAKREND_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

data=${PAKREND_BENCH_DATA:-/tmp/pakrend-bench}
if [[ ${1:-} == --smoke ]]; then
  exec python3 bench/bench.py --build "$build" --data "$data" --runs 1 tiny
fi
exec python3 bench/bench.py --build "$build" --data "$data" "$@"
