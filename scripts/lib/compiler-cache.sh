# Sourced by the build scripts. The compiler cache is keyed to paths inside the checkout,
# not to the checkout's folder, so a fresh clone elsewhere on the same machine (which is
# what CI is) reuses what an earlier clone compiled.
export CCACHE_BASEDIR="$(pwd)"
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
# The shared precompiled headers are keyed by the checksum written beside them (cmake/pch-compile.sh).
export CCACHE_PCH_EXTSUM=1
