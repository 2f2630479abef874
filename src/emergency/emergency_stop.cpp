/*
 * Builds a standalone shell script that force-kills the service JVMs, and writes it to the base
 * folder. The script text is a template whose markers are filled with the PID file extension, the
 * port list and the quoted PID folder, so the finished script needs nothing from this program when
 * it runs. It works in two passes: first the PID files, each checked against the process's own
 * environment, then the owners of listening sockets on the listed ports. Both passes share the
 * list of PIDs already killed, so the second does not signal or count one again.
 */
#include "emergency/emergency_stop.h"

#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "config/store.h"
#include "os/file.h"
#include "process/pid_file.h"

namespace zentrix::emergency {

namespace fs = std::filesystem;

namespace {

// @PID_DIR@: the PID directory, shell-quoted; @PID_EXT@: the PID files' extension;
// @PORTS@: the ports, separated by single blanks.
constexpr std::string_view kScript = R"SH(#!/bin/sh
# Zelv Zentrix — Emergency Stop (native JAR services).
# Written by zelv-zentrix at every start of its daemon and GUI; runs on its own.

PID_DIR=@PID_DIR@
PORTS='@PORTS@'
KILLED=0
seen=' '

echo "============================================================"
echo " Zelv Zentrix — Emergency Stop (native JAR services)"
echo " Runs independently of zelv-zentrix. Docker mode: use"
echo " \"docker compose stop\" instead — this script won't touch"
echo " containers."
echo "============================================================"
echo

# ── 1. Kill by PID file. Each JVM writes <service>@PID_EXT@ on start. ─────────
found=0
for f in "$PID_DIR"/*@PID_EXT@; do
    [ -f "$f" ] || continue
    if [ "$found" -eq 0 ]; then
        printf '[1/2] Stopping JVMs by PID file in %s\n' "$PID_DIR"
        found=1
    fi
    name=${f##*/}
    name=${name%@PID_EXT@}
    pid=$(tr -d ' \t\r\n' < "$f" 2>/dev/null)
    case $pid in ''|*[!0-9]*) continue ;; esac
    pid=${pid#"${pid%%[!0]*}"}
    # 0 and 1 are never a service: "kill 0" would hit this script's own group.
    case $pid in ''|1) continue ;; esac
    # After a reboot the number may belong to another process: only the JVM that was
    # started for this service carries its name in ZELV_SERVICE.
    if ! tr '\0' '\n' < "/proc/$pid/environ" 2>/dev/null | grep -qxF "ZELV_SERVICE=$name"; then
        printf '  - %s  (PID %s) is not running as %s — PID file left alone\n' "$name" "$pid" "$name"
        continue
    fi
    printf '  - %s  (PID %s)\n' "$name" "$pid"
    if kill -s KILL "$pid" 2>/dev/null; then
        KILLED=$((KILLED + 1))
        seen="$seen$pid "
        rm -f "$f"
    fi
done
if [ "$found" -eq 0 ]; then
    printf '[1/2] No PID files under %s — nothing to stop by PID.\n' "$PID_DIR"
fi
echo

# ── 2. Fallback: kill whatever is listening on Zelv JVM ports. ───────────
echo "[2/2] Sweeping listening ports (fallback)"
wanted=''
for port in $PORTS; do
    wanted="$wanted $(printf '%04X' "$port")=$port"
done
# Listening TCP sockets (state 0A) on those ports, as "inode=port".
sockets=$(cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | awk -v wanted="$wanted" '
    BEGIN { n = split(wanted, w, " "); for (i = 1; i <= n; i++) { split(w[i], kv, "="); port[kv[1]] = kv[2] } }
    $4 == "0A" { k = split($2, a, ":"); if ((a[k] in port) && $10 != "0") printf "%s=%s ", $10, port[a[k]] }')
# Their owners, as "port:pid", from the processes' open sockets.
owners=''
if [ -n "$sockets" ]; then
    owners=$(ls -l /proc/[0-9]*/fd 2>/dev/null | awk -v sockets="$sockets" '
        BEGIN { n = split(sockets, s, " "); for (i = 1; i <= n; i++) { split(s[i], kv, "="); want["socket:[" kv[1] "]"] = kv[2] } }
        /^\/proc\/[0-9]+\/fd:$/ { split($0, p, "/"); pid = p[3]; next }
        ($NF in want) { print want[$NF] ":" pid }' | sort -u)
fi
for entry in $owners; do
    port=${entry%%:*}
    pid=${entry#*:}
    case $pid in ''|0|1|*[!0-9]*) continue ;; esac
    [ "$pid" = "$$" ] && continue
    case $seen in *" $pid "*) continue ;; esac
    printf '  - port %s  (PID %s)\n' "$port" "$pid"
    if kill -s KILL "$pid" 2>/dev/null; then
        KILLED=$((KILLED + 1))
        seen="$seen$pid "
    fi
done
echo

echo "============================================================"
echo " Done. Processes killed: $KILLED"
echo " MySQL is a system service — it was NOT touched. Stop it with"
echo " \"systemctl stop mysql\" if you need to, or with"
echo " \"service mysql stop\" on a machine without systemd."
echo "============================================================"
echo
if [ -t 0 ]; then
    printf 'Press Enter to continue . . . '
    read -r _
fi
)SH";

}  // namespace

// Wraps text in single quotes so that a POSIX shell reads it as one literal word, with no
// expansion of $, backquotes or blanks. Empty text gives '', which is still a word.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// Returns the complete script text without touching the disk. The PID folder is fixed in it at
// this point, so a script written earlier keeps the old folder until it is written again.
std::string emergency_stop_script(const fs::path& pid_dir) {
  std::string text(kScript);
  const auto fill = [&text](std::string_view marker, std::string_view value) {
    // The search resumes after the inserted value, not at its start, so a value that contains its
    // own marker cannot make the loop run forever.
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
      text.replace(at, marker.size(), value);
    }
  };
  // The extension lands unquoted in a glob and in a ${name%...} pattern, so it must hold no blanks
  // and no characters special to the shell.
  fill("@PID_EXT@", process::kPidFileExtension);
  // The template already has the quotes around this marker. The script splits the list at blanks
  // and turns each decimal port into four hex digits to match /proc/net/tcp, so 8080 is looked up
  // as 1F90.
  fill("@PORTS@", fmt::format("{}", fmt::join(kSweptPorts, " ")));
  // The folder last: it is the one value that comes from outside, and no marker in it is filled.
  fill("@PID_DIR@", shell_quote(pid_dir.string()));
  return text;
}

// Failures are only logged, and the caller gets no result: a missing script does not stop the
// caller from going on.
void write_emergency_stop_script(const config::ZentrixConfig& config) {
  static const auto logger = log::get("emergency");
  const fs::path dir = config::base_dir();
  // Without the folder there is nowhere to write, so the function ends here.
  if (auto created = os::create_dirs(dir); !created) {
    logger->warn("emergency: could not create {}: {}", dir.string(), created.error().message);
    return;
  }
  const fs::path file = dir / kScriptName;
  // Executable by its owner only: it is run as root, and kills whatever it is told to.
  if (auto written = os::write_file_atomic(file, emergency_stop_script(process::pid_dir(config)), 0700);
      !written) {
    logger->warn("emergency: could not write {}: {}", file.string(), written.error().to_string());
    return;
  }
  logger->info("emergency: stop-all script written to {}", file.string());
}

}  // namespace zentrix::emergency
