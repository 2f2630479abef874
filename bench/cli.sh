#!/usr/bin/env bash
# `zelv-zentrix status` over 30 running hospital-service containers against the two things
# an operator would otherwise run (`docker ps -a` and `systemctl status`), and
# `zelv-zentrix version` against `systemctl --version`, with hyperfine. Starts its own
# Docker Engine in a network namespace (needs root) and runs inside it, where the
# published health ports answer.
#   bench/cli.sh [hyperfine flags]
set -euo pipefail
cd "$(dirname "$0")/.."
command -v hyperfine >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq hyperfine >/dev/null
build="${ZENTRIX_BENCH_BUILD_DIR:-build/bench}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZENTRIX_TESTS=OFF -DZENTRIX_BENCH=ON >/dev/null
cmake --build "$build" --target zelv-zentrix -j "$(nproc)" >/dev/null
program="$PWD/$build/zelv-zentrix"

. scripts/lib/peers.sh
work="$(mktemp -d)"
tag="zxcli$$"
cleanup() {
  docker -H "$ZENTRIX_TEST_DOCKER_HOST" rm -f $(docker -H "$ZENTRIX_TEST_DOCKER_HOST" ps -aq --filter "name=$tag") >/dev/null 2>&1 || true
  rm -rf "$work"
  peers_stop
}
trap cleanup EXIT
peer_start_docker
engine="$ZENTRIX_TEST_DOCKER_HOST"
image="${ZENTRIX_TEST_BB_IMAGE:-local/bb:1}"

# The same 30 containers as the services-list benchmark: the actuator services answering
# UP on their management ports, and the web tier.
kinds=(zelv-pelvan:8081 zelv-auth:8080 zelv-orv:8082 zelv-pacs:8083 zelv-jomble:8084 zelv-comm:8085
       zelv-realtime:8086 zelv-tarvik:8087 zelv-bridge:8094 zelv-integration:8088 zelv-morrik:8096
       zelv-vendral:8089 zelv-counter:8095 zelv-ostrel:80)
for k in "${kinds[@]}"; do docker -H "$engine" tag "$image" "local/${k%%:*}-$tag:1"; done
for i in $(seq 0 29); do
  k="${kinds[$((i % ${#kinds[@]}))]}"
  repo="${k%%:*}" port="${k##*:}"
  host_port=$((30000 + i * 2))
  if [ "$port" = 80 ]; then
    health=80 script="mkdir -p /w && echo ok > /w/index.html && httpd -f -p 80 -h /w"
  else
    health=$((port + 1000))
    script="mkdir -p /w/actuator && echo '{\"status\":\"UP\"}' > /w/actuator/health && httpd -f -p $health -h /w"
  fi
  docker -H "$engine" run -d --pull never --name "$tag-$i" -p "$host_port:$port" -p "$((host_port + 1)):$health" \
    "local/$repo-$tag:1" sh -c "$script" >/dev/null
done
sleep 2

export ZENTRIX_BASE_DIR="$work/base" DOCKER_HOST="$engine"
mkdir -p "$ZENTRIX_BASE_DIR"
systemctl_status="systemctl status --no-pager >/dev/null 2>&1 || true"
in_ns=(nsenter --net="$ZENTRIX_TEST_DOCKER_NETNS")
"${in_ns[@]}" hyperfine -N --warmup 2 "$@" \
  -n "zelv-zentrix status" "$program status" \
  -n "docker ps -a" "docker -H $engine ps -a" \
  -n "systemctl status" "bash -c '$systemctl_status'"
hyperfine -N --warmup 5 "$@" -n "zelv-zentrix version" "$program version" -n "systemctl --version" "systemctl --version"
# What the loader maps before main: the HTTP, archive and MySQL client libraries are opened by
# the commands that use them, so they are not among these.
libraries="$(ldd "$program" | awk '{print $1}')"
echo "shared libraries loaded at start by zelv-zentrix: $(echo "$libraries" | wc -l)"
echo "$libraries" | tr '\n' ' '; echo
