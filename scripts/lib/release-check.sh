# Sourced by scripts/test after scripts/lib/peers.sh (its free-port helper and the service
# tools' stand-ins first on PATH): starts the program users run, as built by scripts/run.

# zentrix_release_check PROGRAM: `version` answers with the program's name and version, and
# the daemon, with a base folder of its own and no Docker Engine, answers /api/health on a
# free port and ends on SIGTERM. Says what failed and fails; removes what it made.
zentrix_release_check() {
  local program=$1 version base port pid answered="" rc=0
  if ! version=$("$program" version 2>&1) || [[ "$version" != "zelv-zentrix "* ]]; then
    echo "release check: '$program version' did not print the version: $version" >&2
    return 1
  fi
  echo "release check: $version"

  base=$(mktemp -d /tmp/zentrix-release-XXXXXX)
  port=$(peer_free_port)
  printf 'telemetry_enabled = false\n\n[daemon]\nport = %s\n' "$port" >"$base/zentrix.toml"
  ZENTRIX_BASE_DIR="$base" ZENTRIX_RUNTIME_DIR="$base/run" ZENTRIX_AUTOSTART_DIR="$base/autostart" \
    ZENTRIX_SYSTEMD_UNIT_DIR="$base/units" DOCKER_HOST="unix://$base/no-engine.sock" \
    "$program" daemon >"$base/terminal.log" 2>&1 &
  pid=$!
  # A person would give a starting daemon a minute at the most.
  for _ in $(seq 600); do
    if curl -sf -o /dev/null --max-time 2 "http://127.0.0.1:$port/api/health"; then answered=1; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM "$pid" 2>/dev/null
  # It ends within seconds of SIGTERM (README); past 30 s it is killed and counted a failure.
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null
    echo "release check: the daemon did not end within 30 s of SIGTERM" >&2
    rc=1
  fi
  wait "$pid" 2>/dev/null || true
  if [ -z "$answered" ]; then
    echo "release check: the daemon did not answer http://127.0.0.1:$port/api/health; its output and log:" >&2
    tail -n 20 "$base/terminal.log" "$base/daemon.log" >&2 2>/dev/null
    rc=1
  else
    echo "release check: the daemon answered /api/health on port $port and stopped on SIGTERM"
  fi
  rm -rf "$base"
  return $rc
}
