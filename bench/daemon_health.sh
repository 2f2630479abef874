#!/usr/bin/env bash
# GET /api/health of the release daemon (scripts/run's build; with the key layer; no Docker
# Engine socket, so the ping is skipped) against nginx serving the same bytes as a static
# file with the same content type, side by side under wrk for each number of connections;
# then the daemon's idle resident memory. The daemon must outlive every run.
# Only loopback traffic, bounded by DURATION seconds per run.
#   bench/daemon_health.sh     (CONNECTIONS="2 32" THREADS=2 DURATION=5 by default;
#                               BUILD_JOBS limits the build's jobs)
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION="${DURATION:-5}"
CONNECTIONS="${CONNECTIONS:-2 32}"
THREADS="${THREADS:-2}"
build="${ZENTRIX_BENCH_BUILD_DIR:-build/release}"

. scripts/lib/release-build.sh
zentrix_release_build "$build" "${BUILD_JOBS:-$(nproc)}"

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

run_wrk() {  # run_wrk <connections> <url>: prints "requests/s p99 errors"
  local out
  out=$(wrk -t"$THREADS" -c"$1" -d"${DURATION}s" --latency -H "X-API-Key: $KEY" "$2")
  awk '
    /^Requests\/sec:/ { rps = $2 }
    $1 == "99%" { p99 = $2 }
    /Non-2xx or 3xx responses:/ { errors += $NF }
    /Socket errors:/ { for (i = 4; i <= NF; i += 2) { v = $i; sub(",", "", v); errors += v } }
    END { printf "%s %s %d\n", rps, p99, errors }' <<<"$out"
}

BYTES=$(stat -c %s "$T/ngx/html/health.json")
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
ROWS=()
for c in $CONNECTIONS; do
  read -r D_RPS D_P99 D_ERR < <(run_wrk "$c" "http://127.0.0.1:$DPORT/api/health")
  if ! kill -0 "$DPID" 2>/dev/null; then
    echo "the daemon died under wrk -c$c; its log's last lines:" >&2
    tail -5 "$T/base/daemon.log" >&2
    exit 1
  fi
  read -r N_RPS N_P99 N_ERR < <(run_wrk "$c" "http://127.0.0.1:$NPORT/api/health")
  ROWS+=("$(awk -v c="$c" -v d="$D_RPS" -v dp="$D_P99" -v de="$D_ERR" -v n="$N_RPS" -v np="$N_P99" -v ne="$N_ERR" \
    'BEGIN { printf "%11s %14.0f %8s %6d %14.0f %8s %6d %14.2f", c, d, dp, de, n, np, ne, d / n }')")
done

echo "GET /api/health, ${BYTES}-byte JSON, wrk -t$THREADS -d${DURATION}s on loopback; $(nproc) CPUs shared with" \
  "the machine's other work, load average $LOAD_BEFORE before the runs, $(cut -d' ' -f1-3 /proc/loadavg) after"
echo "daemon: $build/zelv-zentrix ($(awk -F= '/^CMAKE_CXX_COMPILER:/ {print $2}' "$build/CMakeCache.txt"), Release);" \
  "nginx $(nginx -v 2>&1 | sed 's|.*/||'), worker_processes auto"
printf '%11s %14s %8s %6s %14s %8s %6s %14s\n' connections "daemon req/s" p99 errors "nginx req/s" p99 errors \
  "daemon/nginx"
printf '%s\n' "${ROWS[@]}"
awk -v kb="$RSS_KB" 'BEGIN { printf "daemon idle resident memory: %.1f MB (goal < 20 MB)\n", kb / 1024 }'
