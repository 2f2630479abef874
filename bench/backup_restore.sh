#!/usr/bin/env bash
# Full backup and restore beside the usual tools, on one MariaDB of the bench's own:
#   backup:  zelv-zentrix backup   vs  mydumper -t 4 -c          vs  mysqldump --all-databases --single-transaction | gzip
#   restore: zelv-zentrix restore  vs  myloader -t 4             vs  mysql < plain.sql
#            and myloader -t 4 -e: myloader leaves the binary log out of its sessions unless
#            told (-e); ours writes every row to it, as replicas and a point-in-time restore
#            across the restore need, so -e does the same work as ours
# Data, by SHAPE:
#   many (the default): ~1 GB in 5 databases, 300 tables of ~1 MB and 3 of ~250 MB of random
#     text (seq_1_to_N);
#   big: ~400 MB of SQL in 5 large tables of one database: latin1 text, utf8mb4 text, a parent
#     and a child that refers to it, and FLOAT/DOUBLE columns;
# each plus a keyed table that a writer fills while every backup runs. Each job runs 3 times
# (RUNS; best wall time kept, with its CPU and peak RSS); before each restore the databases
# are dropped and after it every table's row count and CHECKSUM TABLE must equal the source's.
# The last backup of zelv-zentrix also gets the snapshot check: its restore plus the binary
# log replayed from the manifest's binlog_start up to the end of that backup gives the keyed
# table exactly as it was then (no row twice, none missing). MYSQLDUMP=0 leaves out the
# mysqldump and mysql jobs.
# Every tool and the server run on the same cores; keep them off the cores builds use:
#   taskset -c 6,7 bench/backup_restore.sh
# SMALL=1 makes a data set a tenth of the size (a quick trial run).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="${ZENTRIX_BENCH_BUILD_DIR:-build/release}"
runs="${RUNS:-3}"
scale=1
[ "${SMALL:-0}" = 1 ] && scale=10

for tool in bc unzip; do command -v $tool >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $tool >/dev/null; done
command -v mydumper >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq mydumper >/dev/null
[ -x /usr/bin/time ] || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq time >/dev/null
command -v mariadbd >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq mariadb-server mariadb-client >/dev/null

if [ -z "${ZENTRIX_BENCH_PROGRAM:-}" ]; then
  # The same build as scripts/run's, which shares its folder.
  . scripts/lib/release-build.sh
  zentrix_release_build "$build" "${JOBS:-2}"
fi
# ZENTRIX_BENCH_PROGRAM: another build of the program (same "backup --db-only full" and
# "restore ID" commands). ZENTRIX_BENCH_PREVIOUS: an earlier build whose restore of the same
# archive runs in turn with this one's, so that the two are compared on the same machine state.
bin="${ZENTRIX_BENCH_PROGRAM:-$root/$build/zelv-zentrix}"
previous="${ZENTRIX_BENCH_PREVIOUS:-}"

T=$(mktemp -d /tmp/zentrix-bench-backup.XXXXXX)
port=$((23000 + RANDOM % 1000))
pw="bench-pw"
cleanup() {
  rm -f "$T/writing"
  [ -f "$T/pid" ] && kill "$(cat "$T/pid")" 2>/dev/null && sleep 2
  rm -rf "$T"
}
trap cleanup EXIT

echo "cores: $(taskset -pc $$ | sed 's/.*: //') ($(nproc) usable); $(nproc --all) on the machine"
mariadb-install-db --no-defaults --datadir="$T/data" --user=root --auth-root-authentication-method=normal \
  --skip-test-db >/dev/null 2>&1
mkdir -p "$T/binlog"
mariadbd --no-defaults --datadir="$T/data" --user=root --port="$port" --bind-address=127.0.0.1 \
  --socket="$T/sock" --pid-file="$T/pid" --log-bin="$T/binlog/mysql-bin" --server-id=1 \
  --innodb-buffer-pool-size=1G --innodb-log-file-size=512M --max-allowed-packet=64M \
  --log-error="$T/error.log" --skip-name-resolve &
for _ in $(seq 100); do mysqladmin --no-defaults -uroot -S "$T/sock" ping >/dev/null 2>&1 && break; sleep 0.2; done
mysql --no-defaults -uroot -S "$T/sock" -e "ALTER USER root@localhost IDENTIFIED BY '$pw'; ALTER USER root@'127.0.0.1' IDENTIFIED BY '$pw'"
export MYSQL_PWD="$pw"
sql() { mysql --no-defaults --default-character-set=utf8mb4 -uroot -h127.0.0.1 -P"$port" -N -B "$@"; }

shape="${SHAPE:-many}"
with_mysqldump="${MYSQLDUMP:-1}"
echo "making the data set (shape $shape)..."
text="CONCAT(MD5(RAND()),MD5(RAND()),MD5(RAND()),MD5(RAND()),MD5(RAND()),MD5(RAND()))"
case "$shape" in
  many)
    dbs="bench1 bench2 bench3 bench4 bench5"
    {
      echo "SET sql_log_bin = 0;"
      for db in $dbs; do
        echo "CREATE DATABASE $db;"
        for i in $(seq 1 60); do
          echo "CREATE TABLE $db.t$i (id INT PRIMARY KEY, n INT, txt VARCHAR(255));"
          echo "INSERT INTO $db.t$i SELECT seq, FLOOR(RAND() * 1000000000), $text FROM $db.seq_1_to_$((4500 / scale));"
        done
      done
      for db in bench1 bench2 bench3; do
        echo "CREATE TABLE $db.big (id INT PRIMARY KEY, n INT, txt VARCHAR(255));"
        echo "INSERT INTO $db.big SELECT seq, FLOOR(RAND() * 1000000000), $text FROM $db.seq_1_to_$((1150000 / scale));"
      done
      echo "CREATE TABLE bench1.k (id BIGINT AUTO_INCREMENT PRIMARY KEY, v INT NOT NULL, at TIMESTAMP(6) DEFAULT CURRENT_TIMESTAMP(6));"
    } | sql
    ;;
  big)
    dbs="bench1"
    # Text of every byte latin1 stores, and UTF-8 of two, three and four bytes a character.
    latin="CONCAT($text, CHAR(128 + FLOOR(RAND() * 128)), ' é''\\\\')"
    utf="CONCAT(MD5(RAND()), 'äöüß€漢字😀', MD5(RAND()), MD5(RAND()), 'ñ', MD5(RAND()), MD5(RAND()))"
    {
      echo "SET sql_log_bin = 0;"
      echo "CREATE DATABASE bench1;"
      echo "CREATE TABLE bench1.lat (id INT PRIMARY KEY, n INT, txt VARCHAR(255) CHARACTER SET latin1, KEY (n)) DEFAULT CHARSET=latin1;"
      echo "INSERT INTO bench1.lat SELECT seq, FLOOR(RAND() * 1000000000), $latin FROM bench1.seq_1_to_$((450000 / scale));"
      echo "CREATE TABLE bench1.utf (id INT PRIMARY KEY, n INT, txt VARCHAR(255), KEY (n)) DEFAULT CHARSET=utf8mb4;"
      echo "INSERT INTO bench1.utf SELECT seq, FLOOR(RAND() * 1000000000), $utf FROM bench1.seq_1_to_$((400000 / scale));"
      echo "CREATE TABLE bench1.parent (id INT PRIMARY KEY, name VARCHAR(64));"
      echo "INSERT INTO bench1.parent SELECT seq, CONCAT(MD5(RAND()), MD5(RAND())) FROM bench1.seq_1_to_$((300000 / scale));"
      echo "CREATE TABLE bench1.child (id INT PRIMARY KEY, parent_id INT NOT NULL, txt VARCHAR(255), FOREIGN KEY (parent_id) REFERENCES bench1.parent (id));"
      echo "INSERT INTO bench1.child SELECT seq, 1 + FLOOR(RAND() * $((300000 / scale))), $text FROM bench1.seq_1_to_$((400000 / scale));"
      echo "CREATE TABLE bench1.fd (id INT PRIMARY KEY, f FLOAT, d DOUBLE, g FLOAT(7,3), e DOUBLE(12,4));"
      echo "INSERT INTO bench1.fd SELECT seq, RAND() * 1e10 - 5e9, (RAND() - 0.5) * POW(10, FLOOR(RAND() * 600) - 300), RAND() * 9999, RAND() * 1e7 FROM bench1.seq_1_to_$((1000000 / scale));"
      echo "CREATE TABLE bench1.k (id BIGINT AUTO_INCREMENT PRIMARY KEY, v INT NOT NULL, at TIMESTAMP(6) DEFAULT CURRENT_TIMESTAMP(6));"
    } | sql
    ;;
  *) echo "SHAPE is many or big, not $shape"; exit 2 ;;
esac
echo "data: $(sql -e "SELECT ROUND(SUM(DATA_LENGTH + INDEX_LENGTH) / 1048576) FROM information_schema.TABLES WHERE TABLE_SCHEMA LIKE 'bench%'") MiB in $(sql -e "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA LIKE 'bench%'") tables"

# Row count and checksum of every table but the keyed one, one line each.
fingerprint() {
  local tables
  tables=$(sql -e "SELECT CONCAT('\`', TABLE_SCHEMA, '\`.\`', TABLE_NAME, '\`') FROM information_schema.TABLES
                   WHERE TABLE_SCHEMA LIKE 'bench%' AND NOT (TABLE_SCHEMA = 'bench1' AND TABLE_NAME = 'k')
                   ORDER BY TABLE_SCHEMA, TABLE_NAME")
  {
    for t in $tables; do echo "SELECT '$t', COUNT(*) FROM $t;"; done
    echo "CHECKSUM TABLE $(echo $tables | tr ' ' ',');"
  } | sql
}
fingerprint > "$T/source.txt"
echo "source: $(grep -c . "$T/source.txt") rows and checksums"

mkdir -p "$T/base"
cat > "$T/base/zentrix.toml" <<EOF
hospital_code = "H1"
mysql_host = "127.0.0.1"
mysql_port = $port
mysql_user = "root"
mysql_password = "$pw"
EOF
export ZENTRIX_BASE_DIR="$T/base"

start_writer() {
  touch "$T/writing"
  (while [ -e "$T/writing" ]; do echo "INSERT INTO bench1.k (v) VALUES (1);"; sleep 0.005; done) | sql &
  writer=$!
  sleep 0.5
}
stop_writer() {
  rm -f "$T/writing"
  wait "$writer"
}

declare -A best
# timed NAME COMMAND...: runs the command under /usr/bin/time, keeps the best wall time.
timed() {
  local name=$1
  shift
  /usr/bin/time -f '%e %U %S %M' -o "$T/time" "$@" >"$T/out" 2>&1 || { cat "$T/out" "$T/time"; echo "$name failed"; exit 1; }
  read -r wall user sys rss <"$T/time"
  echo "  $name: ${wall}s wall, $(echo "$user + $sys" | bc)s CPU, $((rss / 1024)) MiB peak RSS"
  if [ -z "${best[$name]:-}" ] || [ "$(echo "$wall < ${best[$name]%% *}" | bc)" = 1 ]; then
    best[$name]="$wall $(echo "$user + $sys" | bc) $((rss / 1024))"
  fi
}

echo "backups ($runs runs each, a writer on bench1.k meanwhile)"
for run in $(seq "$runs"); do
  start_writer
  timed ours-backup "$bin" backup --db-only full
  stop_writer
  ours_end=$(sql -e "SHOW MASTER STATUS" | cut -f1,2)
  ours_k=$(sql -e "CHECKSUM TABLE bench1.k" | cut -f2)
  ours_k_rows=$(sql -e "SELECT COUNT(*) FROM bench1.k")
  ours_archive=$(ls -t "$T/base/backups/"*.zip | head -1)
  ours_id=$(basename "$ours_archive" .zip)

  rm -rf "$T/mydumper"
  start_writer
  timed mydumper-backup mydumper -h 127.0.0.1 -P "$port" -u root -p "$pw" -t 4 -c -o "$T/mydumper" \
    --regex '^(?!(mysql\.|sys\.|information_schema\.|performance_schema\.))'
  stop_writer

  [ "$with_mysqldump" = 1 ] || continue
  start_writer
  timed mysqldump-backup sh -c "mysqldump --no-defaults -uroot -h127.0.0.1 -P$port --all-databases --single-transaction | gzip > $T/dump.sql.gz"
  stop_writer
done
size_ours=$(stat -c %s "$ours_archive")
size_mydumper=$(du -sb "$T/mydumper" | cut -f1)
if [ "$with_mysqldump" = 1 ]; then
  size_mysqldump=$(stat -c %s "$T/dump.sql.gz")
  gzip -dc "$T/dump.sql.gz" >"$T/plain.sql"
fi

drop_all() { for db in $dbs; do echo "DROP DATABASE IF EXISTS $db;"; done | sql; }
# verify NAME [other]: every table must equal the source's after our restore; another tool's
# differences (mydumper writes FLOAT and DOUBLE with fewer digits) are shown, and the bench
# goes on.
verify() {
  fingerprint >"$T/after.txt"
  if ! cmp -s "$T/source.txt" "$T/after.txt"; then
    echo "  $1: restored tables differ from the source:"
    diff "$T/source.txt" "$T/after.txt" | head -10 || true
    [ "${2:-}" = other ] || exit 1
  fi
}

echo "restores ($runs runs each, every table verified after each)"
snapshot_checked=""
for run in $(seq "$runs"); do
  drop_all
  timed ours-restore "$bin" restore "$ours_id"
  verify ours-restore
  if [ -z "$snapshot_checked" ]; then
    # Replay from the manifest's position to where that backup ended: the keyed table must
    # then be exactly what it was at that moment.
    read -r start_file start_pos < <(unzip -p "$ours_archive" "$ours_id/manifest.json" |
      python3 -c 'import json,sys; b=json.load(sys.stdin)["binlog_start"]; print(b["file"], b["position"])')
    read -r end_file end_pos <<<"$ours_end"
    files=$(sql -e "SHOW BINARY LOGS" | cut -f1 | awk -v a="$start_file" -v b="$end_file" '$1>=a && $1<=b {print "'"$T"'/binlog/" $1}')
    mysqlbinlog --no-defaults --start-position="$start_pos" --stop-position="$end_pos" $files | sql
    got_k=$(sql -e "CHECKSUM TABLE bench1.k" | cut -f2)
    got_rows=$(sql -e "SELECT COUNT(*) FROM bench1.k")
    if [ "$got_k" != "$ours_k" ]; then
      echo "  snapshot check FAILED: bench1.k has $got_rows rows after replay, $ours_k_rows at the end of the backup"
      exit 1
    fi
    echo "  snapshot check: bench1.k equal after restore + replay from binlog_start ($got_rows rows)"
    snapshot_checked=1
  fi

  if [ -n "$previous" ]; then
    drop_all
    timed previous-restore "$previous" restore "$ours_id"
    verify previous-restore
  fi

  drop_all
  timed myloader-restore myloader -h 127.0.0.1 -P "$port" -u root -p "$pw" -t 4 -o -d "$T/mydumper"
  verify myloader-restore other

  drop_all
  timed myloader-binlog-restore myloader -h 127.0.0.1 -P "$port" -u root -p "$pw" -t 4 -o -e -d "$T/mydumper"
  verify myloader-binlog-restore other

  [ "$with_mysqldump" = 1 ] || continue
  drop_all
  timed mysql-restore sh -c "mysql --no-defaults -uroot -h127.0.0.1 -P$port < $T/plain.sql"
  verify mysql-restore other
done

row() {
  read -r wall cpu rss <<<"${best[$1]}"
  printf '| %s | %s | %s | %s | %s |\n' "$2" "$wall" "$cpu" "$rss" "$3"
}
echo
echo "Shape $shape: best of $runs on $(nproc) cores ($(taskset -pc $$ | sed 's/.*: //')); wall and CPU in seconds, peak RSS in MiB"
echo
echo "| job | wall s | CPU s | peak RSS MiB | output |"
echo "|---|---|---|---|---|"
row ours-backup "zelv-zentrix backup" "$((size_ours / 1048576)) MiB archive"
row mydumper-backup "mydumper -t 4 -c" "$((size_mydumper / 1048576)) MiB"
[ "$with_mysqldump" = 1 ] && row mysqldump-backup "mysqldump --all-databases --single-transaction \| gzip" "$((size_mysqldump / 1048576)) MiB"
row ours-restore "zelv-zentrix restore" "verified"
[ -n "$previous" ] && row previous-restore "zelv-zentrix restore, earlier build" "verified"
row myloader-restore "myloader -t 4" "verified"
row myloader-binlog-restore "myloader -t 4 -e (binary log on, as ours)" "verified"
[ "$with_mysqldump" = 1 ] && row mysql-restore "mysql < plain.sql" "verified"
ratio() { echo "scale=2; ${best[$1]%% *} / ${best[$2]%% *}" | bc; }
echo
if [ "$with_mysqldump" = 1 ]; then
  echo "backup:  $(ratio ours-backup mydumper-backup)x mydumper (goal <= 1.0), $(ratio ours-backup mysqldump-backup)x mysqldump | gzip (goal <= 0.33)"
  echo "restore: $(ratio ours-restore myloader-restore)x myloader (goal <= 1.0), $(ratio ours-restore mysql-restore)x mysql < plain.sql (goal <= 0.5)"
else
  echo "backup:  $(ratio ours-backup mydumper-backup)x mydumper (goal <= 1.0)"
  echo "restore: $(ratio ours-restore myloader-restore)x myloader (goal <= 1.0)"
fi
echo "restore: $(ratio ours-restore myloader-binlog-restore)x myloader -e (binary log on in both)"
if [ -n "$previous" ]; then
  echo "earlier build's restore: $(ratio previous-restore myloader-restore)x myloader; this build / earlier: $(ratio ours-restore previous-restore)x"
fi
