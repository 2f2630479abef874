#!/usr/bin/env bash
# The daemon at rest beside collectd: every daemon job in docker mode against the loopback
# cloud fake, five known containers on its own Docker Engine, MariaDB on `mysql_port`, a
# status report every minute; CPU and resident memory over an idle window after a warm-up
# (see bench/daemon_idle_bench.cpp). Needs root (the engine). About WARMUP + WINDOW seconds.
#   bench/daemon_idle.sh                 (WARMUP=60 WINDOW=600 by default)
#   taskset -c 6,7 bench/daemon_idle.sh  (keep it off the cores builds use)
set -euo pipefail
cd "$(dirname "$0")/.."
WARMUP="${WARMUP:-60}"
WINDOW="${WINDOW:-600}"
build="${ZENTRIX_BENCH_BUILD_DIR:-build/bench}"

command -v collectd >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends collectd-core >/dev/null

# The bench program hosts the cloud fake of the test support library.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZENTRIX_TESTS=ON -DZENTRIX_BENCH=ON >/dev/null
cmake --build "$build" --target zelv-zentrix daemon_idle_bench -j "${JOBS:-$(nproc)}" >/dev/null

. scripts/lib/peers.sh
trap peers_stop EXIT
peer_start_docker
peer_start_mariadb
echo "load before: $(uptime)"
"$build/bench/daemon_idle_bench" "$WARMUP" "$WINDOW"
echo "load after: $(uptime)"
