# Starts the real peers the tests talk to, as children of the calling script, and stops
# them again. Sourced by scripts/test. Each peer exports the variables its tests read:
#   Docker Engine (own network namespace): ZENTRIX_TEST_DOCKER_HOST, ZENTRIX_TEST_DOCKER_NETNS,
#       ZENTRIX_TEST_DOCKER_CONFIG (compose plugin shim), ZENTRIX_TEST_BB_IMAGE (busybox image),
#       ZENTRIX_TEST_REGISTRY (a registry's host:port, reachable by the engine)
#   MariaDB with binary logs: ZENTRIX_TEST_MYSQL_HOST, _PORT, _USER, _PASSWORD, _SOCKET, _BINLOG_DIR,
#       _TEMPLATE (a fresh data folder for tests that start their own server: support/mariadb_server.h)
# nginx, Java and mkcert need no daemon of their own here: tests start them.
# The machine's service tools (service, systemctl, invoke-rc.d) are shadowed for the run.

PEER_PIDS=()
PEER_TMP=""
PEER_NETNS=""
PEER_MYSQL_UP=""

peer_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

peer_wait() {  # peer_wait <what> <command...>: up to 20 s
  local what=$1; shift
  for _ in $(seq 200); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "peers: $what did not come up" >&2
  return 1
}

peers_stop() {
  set +e
  if [ -n "$PEER_MYSQL_UP" ]; then
    mysqladmin --no-defaults -uroot -p"$ZENTRIX_TEST_MYSQL_PASSWORD" -S "$ZENTRIX_TEST_MYSQL_SOCKET" shutdown >/dev/null 2>&1
  fi
  for p in "${PEER_PIDS[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${PEER_PIDS[@]}"; do
    for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null
  done
  [ -n "$PEER_NETNS" ] && ip netns delete "$PEER_NETNS" 2>/dev/null
  [ -n "$PEER_TMP" ] && rm -rf "$PEER_TMP"
  set -e
}

peers_tmp() {
  if [ -z "$PEER_TMP" ]; then
    PEER_TMP=$(mktemp -d /tmp/zentrix-peers-XXXXXX)
    chmod 755 "$PEER_TMP"
  fi
}

# Puts stand-ins for the machine's service tools first on PATH for the rest of the run:
# a daemon a test starts (its boot start starts the MySQL service when the port does not
# answer), a package script or anything else the tests run then starts or stops none of
# the machine's services, whatever the test forgot. Queries find every service stopped;
# every other call does nothing. Tests of the service manager layer put their own
# recorders in front of these; the peers above are started directly, not as services.
peer_shadow_service_tools() {
  peers_tmp
  local t="$PEER_TMP/host-tools"
  mkdir -p "$t"
  local tool
  for tool in service systemctl invoke-rc.d; do
    cat >"$t/$tool" <<'SH'
#!/bin/sh
# Written by scripts/test: nothing in a test run changes the services of this machine.
for word in "$@"; do
  case "$word" in
    status) exit 3 ;;
    is-active) echo inactive; exit 3 ;;
  esac
done
exit 0
SH
    chmod 755 "$t/$tool"
  done
  export PATH="$t:$PATH"
  echo "peers: service tools shadowed by $t"
}

peer_start_docker() {
  if [ "$(id -u)" -ne 0 ] || ! command -v dockerd >/dev/null; then
    echo "peers: Docker Engine skipped (needs root and dockerd)"
    return 0
  fi
  peers_tmp
  local d="$PEER_TMP/docker"
  mkdir -p "$d"
  PEER_NETNS="zxdk$$"
  ip netns add "$PEER_NETNS"
  ip -n "$PEER_NETNS" link set lo up
  nsenter --net="/run/netns/$PEER_NETNS" dockerd --data-root "$d/data" --exec-root "$d/exec" \
    --pidfile "$d/pid" -H "unix://$d/docker.sock" >"$d/log" 2>&1 &
  PEER_PIDS+=($!)
  peer_wait "dockerd" curl -sf --unix-socket "$d/docker.sock" http://localhost/_ping || { tail -20 "$d/log"; return 1; }
  export ZENTRIX_TEST_DOCKER_HOST="unix://$d/docker.sock"
  export ZENTRIX_TEST_DOCKER_NETNS="/run/netns/$PEER_NETNS"

  # A tiny local image from busybox: no registry is reachable here.
  mkdir -p "$d/img/bin" "$d/img/www"
  cp /bin/busybox "$d/img/bin/"
  for a in sh httpd echo sleep cat wget true false; do ln -sf busybox "$d/img/bin/$a"; done
  echo ok >"$d/img/www/index.html"
  tar -C "$d/img" -c . | DOCKER_HOST="$ZENTRIX_TEST_DOCKER_HOST" docker import -c 'CMD ["/bin/sh"]' - local/bb:1 >/dev/null
  export ZENTRIX_TEST_BB_IMAGE="local/bb:1"

  # Debian ships compose v1; this plugin shim makes "docker compose ..." run it. It answers
  # `version` itself, in the words of compose v1, as the plugin does in milliseconds: the
  # program asks it before each compose step, and compose v1 takes seconds to start (a
  # minute on a busy machine).
  mkdir -p "$d/plug" "$d/cfg"
  cat >"$d/plug/docker-compose" <<'SH'
#!/bin/sh
[ "$1" = docker-cli-plugin-metadata ] && { echo '{"SchemaVersion":"0.1.0","Vendor":"local","Version":"1.29.2"}'; exit 0; }
[ "$1" = compose ] && shift
if [ "$*" = version ]; then echo "docker-compose version 1.29.2, build unknown"; exit 0; fi
if [ "$*" = "version --short" ]; then echo 1.29.2; exit 0; fi
exec /usr/bin/docker-compose "$@"
SH
  chmod +x "$d/plug/docker-compose"
  echo "{\"cliPluginsExtraDirs\":[\"$d/plug\"]}" >"$d/cfg/config.json"
  export ZENTRIX_TEST_DOCKER_CONFIG="$d/cfg"
  echo "peers: Docker Engine up ($ZENTRIX_TEST_DOCKER_HOST)"

  # A registry beside the engine, on loopback in its namespace (the engine speaks plain
  # HTTP to loopback registries): image updates push and pull there.
  if command -v docker-registry >/dev/null; then
    mkdir -p "$d/registry"
    cat >"$d/registry/config.yml" <<YML
version: 0.1
log:
  level: warn
storage:
  filesystem:
    rootdirectory: $d/registry/data
  delete:
    enabled: true
http:
  addr: 127.0.0.1:5000
YML
    nsenter --net="/run/netns/$PEER_NETNS" docker-registry serve "$d/registry/config.yml" >"$d/registry/log" 2>&1 &
    PEER_PIDS+=($!)
    peer_wait "docker-registry" nsenter --net="/run/netns/$PEER_NETNS" curl -sf http://127.0.0.1:5000/v2/ ||
      { tail -20 "$d/registry/log"; return 1; }
    export ZENTRIX_TEST_REGISTRY="127.0.0.1:5000"
    echo "peers: registry up on $ZENTRIX_TEST_REGISTRY in the engine's namespace"
  fi
}

peer_start_mariadb() {
  if ! command -v mariadbd >/dev/null; then
    echo "peers: MariaDB skipped (not installed)"
    return 0
  fi
  peers_tmp
  local m="$PEER_TMP/mysql"
  # Its own tmpdir: a starting server deletes every "#sql" temporary file in it, and tests
  # start servers of their own while this one runs.
  mkdir -p "$m/binlog" "$m/tmp"
  local user_opt=()
  [ "$(id -u)" -eq 0 ] && user_opt=(--user=root)
  mariadb-install-db --no-defaults --datadir="$m/data" "${user_opt[@]}" \
    --auth-root-authentication-method=normal --skip-test-db >"$m/install.log" 2>&1
  # A pristine copy for tests that start a server of their own (one that sees every
  # database must not share one with other tests).
  cp -a "$m/data" "$m/template"
  local port
  port=$(peer_free_port)
  mariadbd --no-defaults --datadir="$m/data" "${user_opt[@]}" --port="$port" --bind-address=127.0.0.1 \
    --socket="$m/sock" --pid-file="$m/pid" --log-bin="$m/binlog/mysql-bin" --server-id=1 \
    --binlog-format=ROW --log-error="$m/error.log" --tmpdir="$m/tmp" --skip-name-resolve >"$m/out.log" 2>&1 &
  PEER_PIDS+=($!)
  peer_wait "mariadbd" mysqladmin --no-defaults -uroot -S "$m/sock" ping || { tail -20 "$m/error.log"; return 1; }
  local pw="zentrix-test-pw"
  mysql --no-defaults -uroot -S "$m/sock" -e "ALTER USER root@localhost IDENTIFIED BY '$pw'; ALTER USER root@'127.0.0.1' IDENTIFIED BY '$pw'; ALTER USER root@'::1' IDENTIFIED BY '$pw';"
  PEER_MYSQL_UP=1
  export ZENTRIX_TEST_MYSQL_HOST=127.0.0.1 ZENTRIX_TEST_MYSQL_PORT="$port" ZENTRIX_TEST_MYSQL_USER=root
  export ZENTRIX_TEST_MYSQL_PASSWORD="$pw" ZENTRIX_TEST_MYSQL_SOCKET="$m/sock" ZENTRIX_TEST_MYSQL_BINLOG_DIR="$m/binlog"
  export ZENTRIX_TEST_MYSQL_TEMPLATE="$m/template"
  echo "peers: MariaDB up on 127.0.0.1:$port"
}
