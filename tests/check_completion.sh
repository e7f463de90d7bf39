#!/usr/bin/env bash
# The bash completion file: its options are pakrend's, and archives and
# directories are offered as operands.
set -euo pipefail
source "$1"
complete_words() { COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _pakrend; echo "${COMPREPLY[*]}"; }
check() { if [[ $1 != "$2" ]]; then echo "completing: got '$1', wanted '$2'"; exit 1; fi; }
check "$(complete_words pakrend --li)" "--list --like"
check "$(complete_words pakrend --name-enc)" "--name-encoding"
check "$(complete_words pakrend --name-encoding CP93)" "CP930 CP932 CP933 CP935 CP936 CP937 CP939"
# "--name-encoding=CP93" comes as three words: bash splits at the "=".
check "$(complete_words pakrend --name-encoding = CP93)" "CP930 CP932 CP933 CP935 CP936 CP937 CP939"
check "$(complete_words pakrend --name-encoding = | tr ' ' '\n' | grep -c '^SHIFT_JIS$')" "1"
check "$(complete_words pakrend --keep-m)" "--keep-missing"
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
cd "$dir" && touch data.pak notes.txt && mkdir sub
# Folders as they are: bash adds one "/" itself (-o filenames).
check "$(complete_words pakrend '')" "data.pak sub"
check "$(complete -p pakrend)" "complete -o filenames -F _pakrend pakrend"
check "$(complete_words pakrend -C '')" "sub"
check "$(complete_words pakrend -l -C sub '')" "data.pak sub"
# With --create, every file and folder can go in; with --like, archives.
check "$(complete_words pakrend --create new.pak '' | tr ' ' '\n' | sort | xargs)" "data.pak notes.txt sub"
check "$(complete_words pakrend --create=new.pak no)" "notes.txt"
check "$(complete_words pakrend --create new.pak --like '')" "data.pak sub"
# A name with spaces is one word, however it is begun.
touch 'my game.pak'
count_words() { COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _pakrend; echo "${#COMPREPLY[@]}:${COMPREPLY[0]-}"; }
check "$(count_words pakrend my)" "1:my game.pak"
check "$(count_words pakrend 'my\ g')" "1:my game.pak"
check "$(count_words pakrend "'my g")" "1:my game.pak"
# With -C DIR, the files of a new archive are those beneath DIR, folders
# marked; the archive itself is beside the current folder's.
mkdir -p 'work dir/scr' && touch 'work dir/scr/s000.dat' 'work dir/readme'
check "$(complete_words pakrend -C 'work\ dir' --create new.pak '' | tr ' ' '\n' | sort | xargs)" "readme scr/"
check "$(complete_words pakrend --create=new.pak --directory='work dir' s)" "scr/"
check "$(complete_words pakrend --create=new.pak --directory = "'work dir'" s)" "scr/"
check "$(complete_words pakrend -C 'work\ dir' --create new.pak scr/)" "scr/s000.dat"
# Encodings in any case.
check "$(complete_words pakrend --name-encoding = cp93)" "CP930 CP932 CP933 CP935 CP936 CP937 CP939"
check "$(complete_words pakrend --name-encoding shift_j | tr ' ' '\n' | grep -c '^SHIFT_JIS$')" "1"
check "$(count_words pakrend --files-from 'w')" "1:work dir"
# Every long option the completion offers is one that --help lists.
# (--help read whole first: grep -q, leaving at the first match, would end
# pakrend's writing with a broken pipe, which pipefail counts.)
help=$("$2" --help)
for option in $(complete -p pakrend >/dev/null && declare -f _pakrend | grep -o -- '--[a-z-]*' | sort -u); do
  grep -q -- "$option" <<<"$help" || { echo "--help does not know $option"; exit 1; }
done
echo "completion ok"
