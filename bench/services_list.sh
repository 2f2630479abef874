#!/usr/bin/env bash
# list_services in docker mode with 30 running service containers against `docker ps -a`,
# both through a counting proxy on the engine's socket (wall time and Engine requests per
# call). Starts its own Docker Engine in a network namespace (needs root) and runs the
# benchmark inside that namespace, where the published health ports answer.
#   bench/services_list.sh [google-benchmark flags]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${ZENTRIX_BENCH_BUILD_DIR:-build/bench}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZENTRIX_TESTS=OFF -DZENTRIX_BENCH=ON >/dev/null
cmake --build "$build" --target services_list_bench -j "$(nproc)" >/dev/null

. scripts/lib/peers.sh
trap peers_stop EXIT
peer_start_docker
nsenter --net="$ZENTRIX_TEST_DOCKER_NETNS" "$build/bench/services_list_bench" "$@"
