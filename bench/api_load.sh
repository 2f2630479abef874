#!/usr/bin/env bash
# The daemon's HTTP API under load, with the daemon in the Docker Engine's network namespace
# (where the containers' published health ports answer): 30 running service containers as
# in bench/services_list.sh, and a MariaDB server of the bench's own holding a database of
# DB_MB megabytes.
#   1. wrk -c64 on GET /api/services and on GET /api/system, idle;
#   2. the same while POST /api/backup runs (one backup per route);
#   3. wrk -c4 on GET /api/health while POST /api/restore of the latest backup runs, with
#      wrk -c64 on /api/services beside it.
# Only loopback traffic inside the namespace. Pin it with taskset, e.g.
#   taskset -c 2-7 bench/api_load.sh      (DURATION=30 DB_MB=1024 THREADS=4 by default;
#                                          BUILD_JOBS limits the Release build's jobs)
# WRK_CPUS (a taskset list, e.g. WRK_CPUS=6,7 with taskset -c 2-5) runs the load generators
# on CPUs of their own, so that they take no CPU from the daemon and its peers; by default
# they share the CPUs the script runs on.
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION="${DURATION:-30}"
DB_MB="${DB_MB:-1024}"
THREADS="${THREADS:-4}"
build="${ZENTRIX_BENCH_BUILD_DIR:-build/bench}"
OUR_CPUS=$(taskset -pc $$ | awk '{print $NF}')
WRK_CPUS="${WRK_CPUS:-$OUR_CPUS}"

if [ "$(id -u)" -ne 0 ]; then echo "needs root (network namespace, dockerd)" >&2; exit 2; fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZENTRIX_TESTS=OFF -DZENTRIX_BENCH=OFF >/dev/null
cmake --build "$build" --target zelv-zentrix -j "${BUILD_JOBS:-$(nproc)}" >/dev/null

. scripts/lib/peers.sh
T=$(mktemp -d /tmp/zentrix-bench-XXXXXX)
PIDS=()
CONTAINERS=()
IMAGES=()
MYSQL_PW="bench-db-pw"
cleanup() {
  local status=$?
  set +e
  if [ "$status" -ne 0 ]; then
    echo "failed ($status); the daemon's last lines:" >&2
    tail -20 "$T/base/daemon.log" "$T/daemon.out" >&2 2>/dev/null
  fi
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  [ -S "$T/my/sock" ] && mysqladmin --no-defaults -uroot -p"$MYSQL_PW" -S "$T/my/sock" shutdown >/dev/null 2>&1
  [ ${#CONTAINERS[@]} -gt 0 ] && docker rm -f "${CONTAINERS[@]}" >/dev/null 2>&1
  [ ${#IMAGES[@]} -gt 0 ] && docker rmi "${IMAGES[@]}" >/dev/null 2>&1
  peers_stop
  rm -rf "$T"
}
trap cleanup EXIT

peer_start_docker >/dev/null
[ -n "${ZENTRIX_TEST_DOCKER_NETNS:-}" ] || { echo "no Docker Engine" >&2; exit 2; }
export DOCKER_HOST="$ZENTRIX_TEST_DOCKER_HOST"
in_ns() { nsenter --net="$ZENTRIX_TEST_DOCKER_NETNS" "$@"; }
# For a server started in the background: nsenter becomes the server, so $! is its PID
# (a shell function would leave $! the PID of a subshell, and the server running after it).
NS_ENTER=(nsenter --net="$ZENTRIX_TEST_DOCKER_NETNS")
wait_for() { for _ in $(seq 600); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done; echo "not up: $*" >&2; return 1; }

# 30 running services: the 13 actuator services (each answering UP on its published
# management port) and the web tier, cycling through their images.
KINDS=(zelv-pelvan:8081 zelv-auth:8080 zelv-orv:8082 zelv-pacs:8083 zelv-jomble:8084 zelv-comm:8085
       zelv-realtime:8086 zelv-tarvik:8087 zelv-bridge:8094 zelv-integration:8088 zelv-morrik:8096
       zelv-vendral:8089 zelv-counter:8095 zelv-ostrel:80)
TAG="zxapi$$"
for kind in "${KINDS[@]}"; do
  IMAGES+=("local/${kind%%:*}-$TAG:1")
  docker tag "$ZENTRIX_TEST_BB_IMAGE" "${IMAGES[-1]}"
done
for i in $(seq 0 29); do
  kind=${KINDS[i % ${#KINDS[@]}]}
  port=${kind##*:}
  if [ "$port" = 80 ]; then
    health=80
    script="mkdir -p /w && echo ok > /w/index.html && httpd -f -p $health -h /w"
  else
    health=$((port + 1000))
    script="mkdir -p /w/actuator && echo '{\"status\":\"UP\"}' > /w/actuator/health && httpd -f -p $health -h /w"
  fi
  CONTAINERS+=("$TAG-$i")
  docker run -d --pull never --name "$TAG-$i" -p "$((30000 + i * 2)):$port" -p "$((30001 + i * 2)):$health" \
    "${IMAGES[i % ${#IMAGES[@]}]}" sh -c "$script" >/dev/null
done

# MariaDB in the namespace, with the database to back up and restore.
mkdir -p "$T/my/tmp"
mariadb-install-db --no-defaults --datadir="$T/my/data" --user=root --auth-root-authentication-method=normal \
  --skip-test-db >"$T/my/install.log" 2>&1
"${NS_ENTER[@]}" mariadbd --no-defaults --datadir="$T/my/data" --user=root --port=3306 --bind-address=127.0.0.1 \
  --socket="$T/my/sock" --pid-file="$T/my/pid" --log-error="$T/my/error.log" --tmpdir="$T/my/tmp" \
  --skip-name-resolve >"$T/my/out.log" 2>&1 &
PIDS+=($!)
wait_for mysqladmin --no-defaults -uroot -S "$T/my/sock" ping
sql() { mysql --no-defaults -uroot -p"$MYSQL_PW" -S "$T/my/sock" "$@"; }
mysql --no-defaults -uroot -S "$T/my/sock" -e "ALTER USER root@localhost IDENTIFIED BY '$MYSQL_PW';
  ALTER USER root@'127.0.0.1' IDENTIFIED BY '$MYSQL_PW';"
# Rows of about 1 KB of hexadecimal text, no two sharing any (so the archive cannot shrink
# it by more than hexadecimal allows).
sql -e "CREATE DATABASE ward; CREATE TABLE ward.records (id INT PRIMARY KEY, note VARCHAR(1100)) ENGINE=InnoDB"
ROWS=$((DB_MB * 1024 * 1024 / 1100))
LOAD_START=$(date +%s)
for ((from = 1; from <= ROWS; from += 50000)); do
  to=$((from + 49999 > ROWS ? ROWS : from + 49999))
  sql -D ward -e "INSERT INTO records SELECT seq, CONCAT(SHA2(seq * 8, 512), SHA2(seq * 8 + 1, 512),
    SHA2(seq * 8 + 2, 512), SHA2(seq * 8 + 3, 512), SHA2(seq * 8 + 4, 512), SHA2(seq * 8 + 5, 512),
    SHA2(seq * 8 + 6, 512), SHA2(seq * 8 + 7, 512)) FROM seq_${from}_to_${to}"
done
DB_SIZE_MB=$(sql -N -e "SELECT ROUND(SUM(data_length + index_length) / 1048576) FROM information_schema.tables
  WHERE table_schema = 'ward'")
LOAD_SECONDS=$(($(date +%s) - LOAD_START))

# The daemon, in docker mode, with the key layer on and no schedule of its own.
KEY="bench-key-0123456789"
DPORT=$(in_ns python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$T/base"
cat >"$T/base/zentrix.toml" <<TOML
hospital_code = "BENCH"
telemetry_enabled = false
mysql_host = "127.0.0.1"
mysql_port = 3306
mysql_user = "root"
mysql_password = "$MYSQL_PW"
deployment_mode = "docker"

[daemon]
port = $DPORT
api_key = "$KEY"

[daemon.backup_schedule]
enabled = false
TOML
ZENTRIX_BASE_DIR="$T/base" ZENTRIX_RUNTIME_DIR="$T/run" "${NS_ENTER[@]}" "$build/zelv-zentrix" daemon \
  >"$T/daemon.out" 2>&1 &
DPID=$!
PIDS+=("$DPID")
URL="http://127.0.0.1:$DPORT"
wait_for in_ns curl -sf -H "X-API-Key: $KEY" "$URL/api/health"
in_ns curl -sf -H "X-API-Key: $KEY" "$URL/api/services" >"$T/services.json"
ROWS_LISTED=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' "$T/services.json")

# wrk's figures as "requests/s p99_ms errors".
run_wrk() {  # run_wrk <connections> <route>
  local out
  out=$(in_ns taskset -c "$WRK_CPUS" wrk -t"$THREADS" -c"$1" -d"${DURATION}s" --timeout 10s --latency -H "X-API-Key: $KEY" "$URL$2")
  awk '
    function ms(v) {
      if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /m$/) return v * 60000; return v * 1000
    }
    /^Requests\/sec:/ { rps = $2 }
    $1 == "99%" { p99 = ms($2) }
    /Non-2xx or 3xx responses:/ { errors += $NF }
    /Socket errors:/ { for (i = 4; i <= NF; i += 2) { v = $i; sub(",", "", v); errors += v } }
    END { printf "%s %.2f %d\n", rps, p99, errors }' <<<"$out"
}

# Starts a POST in the background; its status and time go to $T/<name>.status.
start_post() {  # start_post <name> <route> <body>
  (
    s=$(date +%s.%N)
    code=$(in_ns curl -s -o "$T/$1.body" -w '%{http_code}' --max-time 7200 -X POST -H "X-API-Key: $KEY" \
      -H 'Content-Type: application/json' -d "$3" "$URL$2") || true
    echo "$code $(awk -v a="$s" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')" >"$T/$1.status"
  ) &
  POST_PID=$!
}
finish_post() {  # finish_post <name>: waits for it; then read "status seconds" from $T/<name>.status
  wait "$POST_PID" || true
}

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
read -r SVC_IDLE_RPS SVC_IDLE_P99 SVC_IDLE_ERR < <(run_wrk 64 /api/services)
read -r SYS_IDLE_RPS SYS_IDLE_P99 SYS_IDLE_ERR < <(run_wrk 64 /api/system)

start_post backup1 /api/backup '{"type":"full"}'
read -r SVC_BK_RPS SVC_BK_P99 SVC_BK_ERR < <(run_wrk 64 /api/services)
finish_post backup1
read -r BK1_CODE BK1_SECONDS <"$T/backup1.status"
start_post backup2 /api/backup '{"type":"full"}'
read -r SYS_BK_RPS SYS_BK_P99 SYS_BK_ERR < <(run_wrk 64 /api/system)
finish_post backup2
read -r BK2_CODE BK2_SECONDS <"$T/backup2.status"
ARCHIVE_MB=$(du -m --max-depth=0 "$T/base/backups" 2>/dev/null | awk '{print $1}')

start_post restore /api/restore '{"latest":true}'
in_ns taskset -c "$WRK_CPUS" wrk -t"$THREADS" -c64 -d"${DURATION}s" --timeout 10s -H "X-API-Key: $KEY" "$URL/api/services" \
  >"$T/services-load.txt" &
LOAD_PID=$!
read -r HEALTH_RPS HEALTH_P99 HEALTH_ERR < <(run_wrk 4 /api/health)
wait "$LOAD_PID"
finish_post restore
read -r RS_CODE RS_SECONDS <"$T/restore.status"
RESTORED=$(sql -N -e "SELECT COUNT(*) FROM ward.records" 2>&1 || true)
for post in backup1 backup2 restore; do
  read -r code _ <"$T/$post.status"
  if [ "$code" != 200 ]; then
    echo "POST $post answered $code: $(head -c 400 "$T/$post.body" 2>/dev/null)"
    tail -5 "$T/daemon.out"
  fi
done

echo "daemon HTTP API under load; daemon, MariaDB and dockerd pinned to CPUs $OUR_CPUS, wrk to CPUs $WRK_CPUS" \
  "of $(nproc); load average before the runs $LOAD_BEFORE, after them $(cut -d' ' -f1-3 /proc/loadavg)"
echo "30 containers (/api/services lists $ROWS_LISTED rows); database ward: $DB_SIZE_MB MB in InnoDB ($ROWS rows," \
  "loaded in ${LOAD_SECONDS}s); backups folder after two backups: ${ARCHIVE_MB:-?} MB"
echo "wrk -t$THREADS -d${DURATION}s, figures: requests/s, p99 ms, errors (non-2xx, socket errors)"
printf '%-44s %12s %10s %8s\n' "run" "requests/s" "p99 ms" "errors"
printf '%-44s %12s %10s %8s\n' "GET /api/services -c64 idle" "$SVC_IDLE_RPS" "$SVC_IDLE_P99" "$SVC_IDLE_ERR"
printf '%-44s %12s %10s %8s\n' "GET /api/services -c64 during backup" "$SVC_BK_RPS" "$SVC_BK_P99" "$SVC_BK_ERR"
printf '%-44s %12s %10s %8s\n' "GET /api/system -c64 idle" "$SYS_IDLE_RPS" "$SYS_IDLE_P99" "$SYS_IDLE_ERR"
printf '%-44s %12s %10s %8s\n' "GET /api/system -c64 during backup" "$SYS_BK_RPS" "$SYS_BK_P99" "$SYS_BK_ERR"
printf '%-44s %12s %10s %8s\n' "GET /api/health -c4 during restore + load" "$HEALTH_RPS" "$HEALTH_P99" "$HEALTH_ERR"
echo "POST /api/backup: $BK1_CODE in ${BK1_SECONDS}s, $BK2_CODE in ${BK2_SECONDS}s;" \
  "POST /api/restore: $RS_CODE in ${RS_SECONDS}s ($RESTORED rows back of $ROWS)"
echo "/api/services beside the restore: $(awk '/^Requests\/sec:/ {print $2}' "$T/services-load.txt") requests/s"
awk -v ip="$SVC_IDLE_P99" -v bp="$SVC_BK_P99" -v ir="$SVC_IDLE_RPS" -v br="$SVC_BK_RPS" -v sr="$SYS_IDLE_RPS" \
  -v sb="$SYS_BK_RPS" -v hp="$HEALTH_P99" 'BEGIN {
    printf "services during backup: p99 %.2fx idle (goal <= 1.5), requests/s %.2fx idle (goal >= 0.7)\n", bp / ip, br / ir
    printf "system: %.1f requests/s idle, %.1f during backup (goal >= %.1f = 0.8 x 64 / 0.25 s)\n", sr, sb, 0.8 * 64 / 0.25
    printf "health p99 during restore: %.2f ms (goal < 5 ms)\n", hp
  }'
