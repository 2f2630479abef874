#!/usr/bin/env bash
# Compiles one precompiled header (other commands of its target run as they are) and writes
# beside it the checksum the compiler cache keys the header's users to (CCACHE_PCH_EXTSUM).
#
# The compiler cache keeps no precompiled header, and a header records the absolute paths of
# the files it was made from, so a fresh clone in another folder could not use one made in
# an earlier clone. Here the header is made from copies of its two generated inputs, in a
# folder named after the checksum of everything that goes into it: the command line without
# the build's folder names and every file the compiler reads. A later build with the same
# checksum copies the header from there. The folders live in ZENTRIX_PCH_CACHE
# (~/.cache/zentrix-pch); the newest few are kept.
set -u
command=("$@")
out= deps= target= source=
for ((i = 0; i + 1 < ${#command[@]}; i++)); do
  case "${command[i]}" in
    -o) out=${command[i + 1]} ;;
    -MF) deps=${command[i + 1]} ;;
    -MT) target=${command[i + 1]} ;;
    -c) source=${command[i + 1]} ;;
  esac
done
[[ "$out" == *.pch && -n "$deps" && -n "$source" ]] || exec "${command[@]}"

root=${CCACHE_BASEDIR:-$PWD}
cache=${ZENTRIX_PCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zentrix-pch}
header=${source%.cxx}
normalise() { sed -e "s|$root|@root@|g" -e "s|$PWD|@build@|g"; }
depfile_files() { sed -e 's/\\$//' -e 's/^[^:]*://' "$1" | tr ' ' '\n' | grep -v '^$'; }

# The command with its inputs at `$1` (a folder) and its outputs at `$2` (a path prefix).
with_paths() {
  local arg
  rebuilt=()
  for arg in "${command[@]}"; do
    case "$arg" in
      "$header") arg=$1/${header##*/} ;;
      "$source") arg=$1/${source##*/} ;;
      "$out") arg=$2.pch ;;
      "$deps") arg=$2.d ;;
    esac
    rebuilt+=("$arg")
  done
}

work=$(mktemp -d) || exit
trap 'rm -rf "$work"' EXIT
# Every file the header reads, as the preprocessor lists them.
scan=()
for ((i = 0; i < ${#command[@]}; i++)); do
  case "${command[i]}" in
    -o | -MF | -MT) ((i++)); continue ;;
    -MD) continue ;;
    -Xclang) [ "${command[i + 1]:-}" = -emit-pch ] && { ((i++)); continue; } ;;
  esac
  scan+=("${command[i]}")
done
"${scan[@]}" -E -M -MF "$work/scan.d" -o /dev/null || exit
key=$({
  with_paths @inputs@ @outputs@
  printf '%s\n' "${rebuilt[@]}" | normalise
  depfile_files "$work/scan.d" | normalise
  depfile_files "$work/scan.d" | xargs -d '\n' cat
} | sha256sum | cut -c1-64)

entry=$cache/$key
if [ ! -f "$entry/header.pch" ]; then
  mkdir -p "$entry" || exit
  for file in "$header" "$source"; do
    cmp -s "$file" "$entry/${file##*/}" || { cp "$file" "$work/copy" && mv -f "$work/copy" "$entry/${file##*/}"; } || exit
  done
  with_paths "$entry" "$work/header"
  "${rebuilt[@]}" || exit
  mv -f "$work/header.d" "$entry/header.d.$$" && mv -f "$entry/header.d.$$" "$entry/header.d" || exit
  cp "$work/header.pch" "$entry/header.pch.$$" && mv -f "$entry/header.pch.$$" "$entry/header.pch" || exit
  # Older headers go; a build that still names one makes it again (its depfile names the copies).
  ls -dt "$cache"/*/ 2>/dev/null | tail -n +9 | xargs -r rm -rf
fi
touch "$entry"
cp "$entry/header.pch" "$out.tmp" && mv -f "$out.tmp" "$out" || exit
# The build's own inputs too: a change of the header list must make the header again.
{ printf '%s: %s %s' "${target:-$out}" "$source" "$header"; depfile_files "$entry/header.d" | sed 's/^/ /' | tr -d '\n'; echo; } >"$deps"
echo "$key" >"$out.sum"
