#!/bin/sh
# Compiles one precompiled header (or its target's other source) and writes beside the
# header the checksum the compiler cache keys the header's users to. The header holds the
# build's folder names, so a fresh clone in another folder would miss the whole cache; the
# checksum is taken with those names taken out.
"$@" || exit
out=
prev=
for arg in "$@"; do
  [ "$prev" = "-o" ] && out=$arg
  prev=$arg
done
case "$out" in
  *.pch)
    root=${CCACHE_BASEDIR:-$(pwd)}
    sed -e "s|$root|@root@|g" -e "s|$(pwd)|@build@|g" "$out" | sha256sum > "$out.sum.tmp" &&
      mv "$out.sum.tmp" "$out.sum"
    ;;
esac
