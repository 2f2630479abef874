#!/usr/bin/env bash
# GET /api/health of the daemon (with the key layer; no Docker Engine socket, so the ping
# fails at once) against nginx serving a static JSON body of the same size, side by side
# under wrk with 64 connections; then the daemon's idle resident memory.
# Only loopback traffic, bounded by DURATION seconds per run.
#   bench/daemon_health.sh            (DURATION=10 CONNECTIONS=64 THREADS=4 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION="${DURATION:-10}"
CONNECTIONS="${CONNECTIONS:-64}"
THREADS="${THREADS:-4}"
build="${ZENTRIX_BENCH_BUILD_DIR:-build/bench}"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZENTRIX_TESTS=OFF -DZENTRIX_BENCH=OFF >/dev/null
cmake --build "$build" --target zelv-zentrix -j "$(nproc)" >/dev/null

T=$(mktemp -d /tmp/zentrix-bench-XXXXXX)
chmod 755 "$T"  # nginx workers read from here
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$T"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_http() { for _ in $(seq 200); do curl -sf -o /dev/null "$@" && return 0; sleep 0.05; done; echo "not up: $*" >&2; return 1; }

KEY="bench-key-0123456789"
DPORT=$(free_port)
mkdir -p "$T/base"
printf 'telemetry_enabled = false\n\n[daemon]\nport = %s\napi_key = "%s"\n' "$DPORT" "$KEY" >"$T/base/zentrix.toml"
ZENTRIX_BASE_DIR="$T/base" ZENTRIX_RUNTIME_DIR="$T/run" DOCKER_HOST="unix://$T/no-docker.sock" \
  "$build/zelv-zentrix" daemon &
DPID=$!
PIDS+=("$DPID")
wait_http "http://127.0.0.1:$DPORT/api/health"
sleep 1
RSS_KB=$(awk '/^VmRSS/ {print $2}' "/proc/$DPID/status")

# The same bytes, served by nginx as a static file.
NPORT=$(free_port)
mkdir -p "$T/ngx/logs" "$T/ngx/tmp" "$T/ngx/html"
curl -s "http://127.0.0.1:$DPORT/api/health" >"$T/ngx/html/health.json"
chmod 644 "$T/ngx/html/health.json"
cat >"$T/ngx/nginx.conf" <<NG
worker_processes auto;
pid logs/nginx.pid;
error_log logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path tmp/b; proxy_temp_path tmp/p; fastcgi_temp_path tmp/f; uwsgi_temp_path tmp/u; scgi_temp_path tmp/s;
  server {
    listen 127.0.0.1:$NPORT;
    location = /api/health { default_type application/json; alias $T/ngx/html/health.json; }
  }
}
NG
nginx -p "$T/ngx" -c nginx.conf -e logs/error.log -g 'daemon off;' &
PIDS+=($!)
wait_http "http://127.0.0.1:$NPORT/api/health"

run_wrk() {  # prints "requests/s p99"
  local out
  out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency -H "X-API-Key: $KEY" "$1")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  echo "$rps $p99"
}

read -r D_RPS D_P99 < <(run_wrk "http://127.0.0.1:$DPORT/api/health")
read -r N_RPS N_P99 < <(run_wrk "http://127.0.0.1:$NPORT/api/health")
BYTES=$(stat -c %s "$T/ngx/html/health.json")

echo "GET /api/health, ${BYTES}-byte JSON, wrk -t$THREADS -c$CONNECTIONS -d${DURATION}s, $(nproc) CPUs"
printf '%-22s %14s %10s\n' "server" "requests/s" "p99"
printf '%-22s %14s %10s\n' "zelv-zentrix daemon" "$D_RPS" "$D_P99"
printf '%-22s %14s %10s\n' "nginx (static file)" "$N_RPS" "$N_P99"
awk -v d="$D_RPS" -v n="$N_RPS" 'BEGIN { printf "throughput ratio daemon/nginx: %.2f (goal >= 0.5)\n", d / n }'
awk -v kb="$RSS_KB" 'BEGIN { printf "daemon idle resident memory: %.1f MB (goal < 20 MB)\n", kb / 1024 }'
