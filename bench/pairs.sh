#!/usr/bin/env bash
# Two commands timed in interleaved pairs, each extracting one shape of
# bench.py's data into a fresh empty directory; prints both medians and
# their ratio. For a quiet comparison of two builds, or of two options:
#   bash bench/pairs.sh medium 9 "/tmp/old/pakrend" "build-bench/pakrend"
#   bash bench/pairs.sh small 7 "build-bench/pakrend --no-progress" "build-bench/pakrend --progress"
# The shapes must exist already (bash bench/run.sh writes them).
set -euo pipefail
shape=$1 runs=$2 first=$3 second=$4
data=${PAKREND_BENCH_DATA:-/tmp/pakrend-bench}
archive=$data/$shape.pak
[[ -f $archive ]] || { echo "no $archive: run bash bench/run.sh first" >&2; exit 1; }
here=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
resolve() { local word=${1%% *}; [[ $word == /* ]] && echo "$1" || echo "$here/$1"; }
first=$(resolve "$first") second=$(resolve "$second")
times_first=() times_second=()
for ((i = 0; i < runs; i++)); do
  for which in first second; do
    command=${!which}
    rm -rf "$work/out" && mkdir "$work/out"
    start=$(date +%s.%N)
    (cd "$work/out" && $command "$archive" 2>/dev/null)
    end=$(date +%s.%N)
    seconds=$(echo "$end - $start" | bc)
    if [[ $which == first ]]; then times_first+=("$seconds"); else times_second+=("$seconds"); fi
  done
done
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
a=$(median "${times_first[@]}") b=$(median "${times_second[@]}")
echo "$shape, $runs pairs: $3 $a s, $4 $b s, second / first $(echo "scale=3; $b / $a" | bc)"
