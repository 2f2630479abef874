#!/usr/bin/env bash
# Start of the GUI to the page's first bridge call, best of RUNS (5), against a plain
# WebKitGTK loader of the same WebKit build (bench/gui_loader.c) that loads the same page
# from file:// and reports its first message: both on a private Xvfb display and session
# bus. Then the GUI's resident memory once the page is up, and the cores of the machine.
#   bench/gui_start.sh            (RUNS=5 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS="${RUNS:-5}"
build="${ZENTRIX_BENCH_BUILD_DIR:-build/bench}"

# ZENTRIX_GUI_BINARY measures an executable built elsewhere instead of a release build.
program="${ZENTRIX_GUI_BINARY:-}"
if [ -z "$program" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZENTRIX_TESTS=OFF -DZENTRIX_BENCH=OFF \
    -DZENTRIX_UNITY=ON >/dev/null
  cmake --build "$build" --target zelv-zentrix -j "${ZENTRIX_JOBS:-$(nproc)}" >/dev/null
  program="$build/zelv-zentrix"
fi

T=$(mktemp -d /tmp/zentrix-gui-bench-XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$T"
}
trap cleanup EXIT

cc -O2 -o "$T/gui_loader" bench/gui_loader.c $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
# The reference page: a small document and stylesheet with an inline script that posts at once.
mkdir -p "$T/page"
cat > "$T/page/index.html" <<'HTML'
<!doctype html><html><head><meta charset="utf-8"><title>Zelv Zentrix</title>
<link rel="stylesheet" href="style.css">
<script type="module">window.webkit.messageHandlers.bench.postMessage('version');</script>
</head><body><main><h1>Zelv Zentrix</h1><p id="version"></p></main></body></html>
HTML
cat > "$T/page/style.css" <<'CSS'
body { margin: 0; font-family: sans-serif; background: #f3f4f6; color: #1f2933; }
main { max-width: 960px; margin: 48px auto; padding: 24px; background: #fff; border-radius: 8px; }
CSS

exec 3< <(Xvfb -displayfd 1 -screen 0 1600x1000x24 -nolisten tcp 2>/dev/null & echo "pid $!"; wait)
read -r _ XPID <&3
PIDS+=("$XPID")
read -r DNUM <&3
export DISPLAY=":$DNUM" NO_AT_BRIDGE=1
dbus-daemon --session --nofork --nopidfile --address="unix:path=$T/bus" >/dev/null 2>&1 &
PIDS+=("$!")
export DBUS_SESSION_BUS_ADDRESS="unix:path=$T/bus"
for _ in $(seq 100); do [ -S "$T/bus" ] && break; sleep 0.05; done

# "MS RSS_KIB": milliseconds from the start of `command...` until its output holds `line`,
# and its resident memory at that moment; the command is ended then.
measure() {
  local line="$1"; shift
  local out="$T/out.$RANDOM"
  local start end pid
  start=$(date +%s%N)
  "$@" >"$out" 2>&1 &
  pid=$!
  until grep -q "$line" "$out" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || { echo "ended early: $(cat "$out")" >&2; return 1; }
    sleep 0.005
  done
  end=$(date +%s%N)
  local rss
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$(( (end - start) / 1000000 )) $rss"
}

gui_env=(env XDG_RUNTIME_DIR="$T/run" XDG_DATA_HOME="$T/data" XDG_CONFIG_HOME="$T/config" HOME="$T/home"
         ZENTRIX_BASE_DIR="$T/base" ZENTRIX_AUTOSTART_DIR="$T/autostart" DOCKER_HOST="unix://$T/none.sock")
mkdir -p "$T/run" && chmod 700 "$T/run"
best_gui=999999; best_ref=999999; gui_rss=0; ref_rss=0
for i in $(seq "$RUNS"); do
  read -r ms rss < <(measure "The page is up" "${gui_env[@]}" "$program")
  if [ "$ms" -lt "$best_gui" ]; then best_gui=$ms; gui_rss=$rss; fi
  read -r ms rss < <(measure "first call" "$T/gui_loader" "$T/page/index.html")
  if [ "$ms" -lt "$best_ref" ]; then best_ref=$ms; ref_rss=$rss; fi
done
ratio=$(awk -v a="$best_gui" -v b="$best_ref" 'BEGIN { printf "%.2f", a / b }')
echo
echo "| start to first bridge call (best of $RUNS) | ms | RSS at that moment |"
echo "|---|---|---|"
echo "| zelv-zentrix (zentrix://, embedded page, tray, hand-over socket) | $best_gui | $((gui_rss / 1024)) MiB |"
echo "| plain WebKitGTK loader (file://) | $best_ref | $((ref_rss / 1024)) MiB |"
echo "| ratio (goal ≤ 1.2) | $ratio | |"
echo
echo "cores: $(nproc) ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'))"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
