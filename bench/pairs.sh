#!/usr/bin/env bash
# Two commands timed in interleaved pairs, each extracting one shape of
# bench.py's data into a fresh empty directory; prints both medians and
# their ratio, with the medians of their CPU time (user and system, which
# the load of other work on a shared machine moves less) and each command's
# largest peak RSS (GNU time's). For a quiet comparison of two builds, or of two options:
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
times_first=() times_second=() cpu_first=() cpu_second=()
peak_first=0 peak_second=0
for ((i = 0; i < runs; i++)); do
  for which in first second; do
    command=${!which}
    rm -rf "$work/out" && mkdir "$work/out" && sync # nothing left to write back
    start=$(date +%s.%N)
    (cd "$work/out" && /usr/bin/time -f "%M %U %S" -o "$work/rss" $command "$archive" 2>/dev/null)
    end=$(date +%s.%N)
    seconds=$(echo "$end - $start" | bc)
    read -r rss user system < <(tail -n 1 "$work/rss")
    cpu=$(echo "$user + $system" | bc)
    if [[ $which == first ]]; then
      times_first+=("$seconds") cpu_first+=("$cpu") peak_first=$((rss > peak_first ? rss : peak_first))
    else
      times_second+=("$seconds") cpu_second+=("$cpu") peak_second=$((rss > peak_second ? rss : peak_second))
    fi
  done
done
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
a=$(median "${times_first[@]}") b=$(median "${times_second[@]}")
c=$(median "${cpu_first[@]}") d=$(median "${cpu_second[@]}")
mib() { echo "scale=1; $1 / 1024" | bc; }
echo "$shape, $runs pairs: $3 $a s, $4 $b s, second / first $(echo "scale=3; $b / $a" | bc);" \
  "CPU $c s / $d s, $( [[ $(echo "$c > 0" | bc) == 1 ]] && echo "scale=3; $d / $c" | bc || echo -); peak RSS $(mib $peak_first) / $(mib $peak_second) MiB"
