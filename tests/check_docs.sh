#!/usr/bin/env bash
# Every command that README.md, docs/*.md and the manual page's EXAMPLES
# show is run here, in order, each document in a folder of its own that
# holds archives like those it names, and must succeed; then what the
# commands promise is checked. So the docs stay true as pakrend changes.
#
# Building, installing and reading pages (cmake, ctest, cpack, apt-get,
# man, less) are run by stand-ins that accept any arguments: CI runs the
# build commands itself, and nothing here installs anything.
#
# usage: check_docs.sh SOURCE_DIR PAKREND
set -euo pipefail
src=$1
pakrend=$2
export LC_ALL=C.UTF-8
top=$(mktemp -d)
trap 'rm -rf "$top"' EXIT

bin=$top/bin
mkdir "$bin"
ln -s "$pakrend" "$bin/pakrend"
for tool in ctest cpack apt-get man; do
  printf '#!/bin/sh\nexit 0\n' >"$bin/$tool"
done
# cmake makes its build folder (-B DIR), where the next command goes.
printf '#!/bin/sh\nwhile [ $# -gt 0 ]; do [ "$1" = -B ] && mkdir -p "$2"; shift; done\nexit 0\n' >"$bin/cmake"
printf '#!/bin/sh\nexec cat\n' >"$bin/less"
chmod +x "$bin"/*
export PATH=$bin:$PATH

fail() { echo "$*"; exit 1; }

# The commands of a Markdown file: its indented code lines (not those of a
# fenced block, a drawing), each without a trailing comment; the synopsis
# of the forms (ARCHIVE, [OPTION]) is none.
markdown_commands() {
  awk '/^```/ { fenced = !fenced; next } !fenced && sub(/^    /, "")' "$1" | sed 's/  *#.*$//' |
    grep -Ev '\[OPTION\]|ARCHIVE \[|^$' || true
}

# The commands of the manual page's EXAMPLES: the lines of its .nf blocks
# that begin with a command, unescaped.
manual_commands() {
  sed -n '/^\.SH EXAMPLES/,/^\.SH /p' "$1" | sed -n '/^\.nf/,/^\.fi/p' |
    grep -Ev '^\.(nf|fi)' | sed 's/\\-/-/g; s/\\e/\\/g' | grep -E '^(pakrend|mkdir|cd) ' || true
}

# Archives such as the docs name: data.pak and orig.pak alike, patch.pak
# with one entry changed; ASCII and Shift-JIS names, folders, images that
# share a base name.
make_archives() {
  local dir=$1
  mkdir -p "$dir/src/scr"
  printf 'script 0' >"$dir/src/scr/s000.dat"
  printf 'script 1' >"$dir/src/scr/s001.dat"
  printf 'edt' >"$dir/src/bg01.edt"
  printf 'sal' >"$dir/src/bg01.sal"
  printf 'icon' >"$dir/src/ICON00.EDT"
  printf 'text' >"$dir/src/$(printf '\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88').txt"
  (cd "$dir" && pakrend -C src --name-encoding=CP932 --create=orig.pak . >/dev/null)
  printf 'script 1, patched' >"$dir/src/scr/s001.dat"
  (cd "$dir" && pakrend -C src --name-encoding=CP932 --create=patch.pak . >/dev/null)
  cp "$dir/orig.pak" "$dir/data.pak"
  rm -r "$dir/src"
  # For the quick start, run from the source tree.
  mkdir -p "$dir/build" "$dir/examples"
  ln -s "$pakrend" "$dir/build/pakrend"
  cp "$src/examples/sample.pak" "$dir/examples/"
}

# What a command promises, checked in `dir` right after it ran.
check_after() {
  local doc=$1 dir=$2 command=$3
  case $command in
    *--like=patch.pak*)
      # Nothing was edited: the patched archive rebuilt byte for byte.
      cmp -s "$dir/new.pak" "$dir/patch.pak" || fail "$doc: '$command' did not rebuild patch.pak" ;;
    *--like=orig.pak* | *--like=data.pak*)
      cmp -s "$dir/new.pak" "$dir/orig.pak" || fail "$doc: '$command' did not rebuild the original" ;;
    *"--create=new.pak scr"*)
      [[ $(pakrend -l "$dir/new.pak") == $'scr/s000.dat\nscr/s001.dat' ]] ||
        fail "$doc: '$command' did not store the folder" ;;
    *--overwrite*--include=scr/s000.dat*)
      [[ $(cat "$dir/work/scr/s000.dat") == "script 0" ]] || fail "$doc: '$command' did not get the entry back" ;;
    *--include=scr/s000.dat*)
      [[ $(cat "$top/out") == "script 0" ]] || fail "$doc: '$command' did not show the entry" ;;
    *"pakrend -lv "*)
      grep -q 'scr/s001.dat$' "$top/out" || fail "$doc: '$command' listed nothing" ;;
  esac
}

# Runs each command of `list` (one a line) in a new folder named after
# `doc`, checking each; returns that folder in $ran.
run_commands() {
  local doc=$1 list=$2 command count=0
  ran=$top/$doc
  mkdir "$ran"
  make_archives "$ran"
  while IFS= read -r command; do
    count=$((count + 1))
    (cd "$ran" && bash -euo pipefail -c "$command" >"$top/out" 2>"$top/err") ||
      fail "$doc: '$command' failed with status $?: $(cat "$top/err")"
    check_after "$doc" "$ran" "$command"
  done <<<"$list"
  echo "$doc: $count commands"
}

readme=$(markdown_commands "$src/README.md")
[[ $(grep -c '^pakrend' <<<"$readme") -ge 10 ]] || fail "README.md: too few commands found: $readme"
run_commands README.md "$readme"
# The quick start and the examples left their files (work keeps the
# translator's naming options in its record, -rename among them).
[[ -f $ran/sample-out/bg01_edt.edt ]] || fail "README.md: the quick start wrote no renamed image"
[[ -f $ran/work/ICON00_EDT.EDT && -f $ran/work/scr/s000.dat ]] || fail "README.md: the examples left no files in work"

docs=$(for doc in "$src"/docs/*.md; do markdown_commands "$doc"; done)
[[ $(grep -c '^cmake' <<<"$docs") -ge 2 ]] || fail "docs/: too few commands found: $docs"
run_commands docs "$docs"

manual=$(manual_commands "$src/pakrend.1")
[[ $(grep -c '^pakrend' <<<"$manual") -ge 6 ]] || fail "pakrend.1: too few commands found: $manual"
run_commands pakrend.1 "$manual"
for name in bg01_edt.edt bg01_sal.sal scr/s001.dat; do
  [[ -f $ran/renamed/$name ]] || fail "pakrend.1: renamed/$name was not written"
done
[[ -f $ran/data/scr/s000.dat ]] || fail "pakrend.1: data/scr/s000.dat was not written"
echo "docs ok"
