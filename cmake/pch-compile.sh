#!/bin/sh
# Compiles one precompiled header (or its target's other source) and writes beside the
# header the checksum the compiler cache keys the header's users to. The header itself
# holds the build's folder names, so a fresh clone in another folder would miss the whole
# cache; the checksum is taken over what went into it instead: the command line without
# those names and every file the compiler read.
"$@" || exit
out=
deps=
prev=
for arg in "$@"; do
  [ "$prev" = "-o" ] && out=$arg
  [ "$prev" = "-MF" ] && deps=$arg
  prev=$arg
done
case "$out" in
  *.pch)
    root=${CCACHE_BASEDIR:-$(pwd)}
    {
      printf '%s\n' "$@" | sed -e "s|$root|@root@|g" -e "s|$(pwd)|@build@|g"
      sed -e 's/\\$//' -e 's/^[^:]*://' "$deps" | tr ' ' '\n' | grep -v '^$' | while read -r file; do
        cat "$file"
      done
    } | sha256sum > "$out.sum.tmp" && mv "$out.sum.tmp" "$out.sum"
    ;;
esac
