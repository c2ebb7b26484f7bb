#!/usr/bin/env bash
# Runs the multi-host scenarios on the test bed of testbed.sh: three hosts
# share one folder over NFSv4 and the engine on each must keep the tables
# whole.
#
#   run.sh [--short] [--runs N] [SCENARIO...]
#
# Scenarios (default: all):
#   churn   random table locks from all hosts, a checker on the lock file
#   table   appends, reads and index walks of one table from all hosts;
#           counts and index walks checked afterwards, tdbcheck and the
#           finder's evaluation from every host
#   kill    a host is killed while it holds the table's write lock: the
#           others wait about one lease, then go on; nothing is lost
#   cut     a host's link is cut for longer than a lease: it gets errors and
#           changes nothing; after the link is back it logs in again
#   bench   (only when named) lock round trips on the share from one host and
#           from three at once, next to the same on a local folder
# --short   the CI form: churn of 30 s and kill, ended after 170 s at most
#           (TDB_MH_DEADLINE)
# --runs N  every scenario N times in a row
#
# Exit 0 when every scenario passed, 1 when one failed; 0 with "SKIPPED" when
# this machine cannot host the bed (no root, no namespaces, no nfs-ganesha).
# Whatever happens, the bed is taken down again (trap).
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BED="$HERE/testbed.sh"
BIN=${TDB_MH_BIN:-$ROOT/build/default/tests/multihost/tdb_multihost}
CHECK=${TDB_MH_TDBCHECK:-$ROOT/build/default/tools/tdbcheck}
LEASE=${TDB_MH_LEASE:-3}
export TDB_MH_LEASE=$LEASE

short=0
runs=1
scenarios=()
while [ $# -gt 0 ]; do
  case "$1" in
    --short) short=1 ;;
    --runs)
      runs=$2
      shift
      ;;
    churn | table | kill | cut | bench) scenarios+=("$1") ;;
    *)
      sed -n '2,25p' "$0" >&2
      exit 2
      ;;
  esac
  shift
done
if [ ${#scenarios[@]} -eq 0 ]; then
  if [ $short = 1 ]; then scenarios=(churn kill); else scenarios=(churn table kill cut); fi
fi
CHURN_SECONDS=${TDB_MH_CHURN_SECONDS:-$([ $short = 1 ] && echo 30 || echo 60)}

if ! why=$("$BED" check); then
  echo "multihost: SKIPPED: $why"
  exit 0
fi
[ -x "$BIN" ] || {
  echo "multihost: $BIN is missing (build the default preset first)" >&2
  exit 1
}

# A deadline for the whole run (the CI form: 170 s), so that nothing can hang
# a build: when it passes, the bed goes down, which ends every command on it.
DEADLINE=${TDB_MH_DEADLINE:-$([ $short = 1 ] && echo 170 || echo 0)}
WATCHDOG=
cleanup() {
  [ -n "$WATCHDOG" ] && kill "$WATCHDOG" 2>/dev/null
  "$BED" down >/dev/null 2>&1 || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM
if [ "$DEADLINE" -gt 0 ]; then
  (
    trap 'kill "$nap" 2>/dev/null; exit 0' TERM
    sleep "$DEADLINE" &
    nap=$!
    wait "$nap"
    echo "multihost: FAILED: not done after $DEADLINE s"
    "$BED" down >/dev/null 2>&1
    kill -TERM $$ 2>/dev/null
  ) &
  WATCHDOG=$!
fi

"$BED" down >/dev/null 2>&1 || true
"$BED" up 3 || exit 1
EXPORT=$("$BED" dir)
LOG=$(mktemp -d /tmp/tdbmh-log.XXXXXX)

on() { "$BED" run "$@"; }

# A fresh folder on the share for one scenario, made through the server
# (the server caches what it serves: nothing changes behind its back), with
# one zero byte in each further name; its location on stdout.
fresh() {
  local name=$1-$RANDOM$RANDOM loc
  shift
  loc=$("$BED" url "$name")
  on 1 "$BIN" mkdir "$loc" "$@" >&2 || return 1
  echo "$loc"
}

# Sets PID to a background command on host $1.
bg() {
  local h=$1 out=$2
  shift 2
  "$BED" run "$h" "$@" >"$out" 2>&1 &
  PID=$!
}

fail() {
  echo "multihost: FAILED: $*"
  return 1
}

churn() {
  local loc w pids=() rc=0
  loc=$(fresh churn held0 held1 held2) || return 1
  bg 1 "$LOG/checker" "$BIN" churn-checker "$loc" "$CHURN_SECONDS"
  local checker=$PID
  for w in 0 1 2; do
    bg $((w + 1)) "$LOG/worker$w" "$BIN" churn-worker "$loc" "$w" 3 "$CHURN_SECONDS"
    pids+=($PID)
  done
  for w in 0 1 2; do wait "${pids[$w]}" || rc=1; done
  wait "$checker" || rc=1
  cat "$LOG"/worker? "$LOG/checker"
  [ -e "$EXPORT/${loc##*/}/stress.tdbl" ] && {
    echo "the last worker out left the lock file"
    rc=1
  }
  [ $rc = 0 ] || fail "churn"
}

table() {
  local loc h pids=() rc=0 counts=()
  loc=$(fresh table) || return 1
  # The file system's promises, on the real server.
  on 2 "$BIN" fs-check "$loc" || rc=1
  on 1 "$BIN" make-table "$loc" || return 1
  for h in 1 2 3; do
    bg "$h" "$LOG/append$h" "$BIN" append "$loc" "h$h" 8
    pids+=($PID)
  done
  for h in 1 2 3; do wait "${pids[$((h - 1))]}" || rc=1; done
  for h in 1 2 3; do
    cat "$LOG/append$h"
    counts+=("h$h=$(awk '/^appended/ {print $2}' "$LOG/append$h")")
  done
  [ $rc = 0 ] || {
    fail "appends"
    return 1
  }
  for h in 1 2 3; do
    on "$h" "$BIN" verify "$loc" "${counts[@]}" || rc=1
    if [ -x "$CHECK" ]; then
      on "$h" "$CHECK" "$loc" >"$LOG/check$h" 2>&1 || {
        cat "$LOG/check$h"
        rc=1
      }
      echo "tdbcheck from host $h: $(wc -l <"$LOG/check$h") findings"
    fi
  done
  # The finder's evaluation of a data folder on the share, from every host.
  on 1 "$BIN" make-personen "$loc" 25 || rc=1
  for h in 1 2 3; do on "$h" "$BIN" evaluate "$loc" 24 || rc=1; done
  [ $rc = 0 ] || fail "table"
}

kill_holder() {
  local loc holder t0 rc=0
  loc=$(fresh kill) || return 1
  on 1 "$BIN" make-table "$loc" || return 1
  bg 1 "$LOG/holder" "$BIN" hold-write "$loc" h1 50 held.flag
  holder=$PID
  for _ in $(seq 1 200); do
    [ -e "$EXPORT/${loc##*/}/held.flag" ] && break
    sleep 0.1
  done
  [ -e "$EXPORT/${loc##*/}/held.flag" ] || {
    cat "$LOG/holder"
    fail "the holder never took the write lock"
    return 1
  }
  # The host vanishes as a machine does: off the network first, so that its
  # connections are never closed, then dead (its PID namespace with it).
  "$BED" cut 1
  kill -KILL "$holder"
  wait "$holder" 2>/dev/null
  on 2 "$BIN" wait-write "$loc" 30000 | tee "$LOG/wait" || rc=1
  "$BED" mend 1
  on 3 "$BIN" append "$loc" h3 3 >"$LOG/append3" 2>&1 || {
    cat "$LOG/append3"
    rc=1
  }
  on 2 "$BIN" verify "$loc" h1=50 "h3=$(awk '/^appended/ {print $2}' "$LOG/append3")" || rc=1
  [ $rc = 0 ] || fail "kill"
}

cut() {
  local loc lost a1 rc=0 gap=$((LEASE * 2 + 2))
  loc=$(fresh cut) || return 1
  on 1 "$BIN" make-table "$loc" || return 1
  bg 3 "$LOG/lost" "$BIN" lost "$loc" h3
  lost=$PID
  sleep 1.5
  "$BED" cut 3
  echo "host 3 cut off for ${gap} s"
  on 1 "$BIN" append "$loc" h1 "$gap" >"$LOG/append1" 2>&1 || {
    cat "$LOG/append1"
    rc=1
  }
  "$BED" mend 3
  wait "$lost" || {
    echo "the cut-off host's session ended with status $?"
    rc=1
  }
  grep -v "^appended" "$LOG/lost"
  grep -q "^failed with" "$LOG/lost" || rc=1
  # The bridge learns the host's port again.
  on 3 ping -c 1 -W 2 "$("$BED" url | sed 's|nfs://||; s|/.*||')" >/dev/null 2>&1 || true
  # Back on the network, a new session works again.
  on 3 "$BIN" append "$loc" h3b 2 >"$LOG/append3" 2>&1 || {
    cat "$LOG/append3"
    rc=1
  }
  on 2 "$BIN" verify "$loc" "h1=$(awk '/^appended/ {print $2}' "$LOG/append1")" \
    "h3=$(awk '/^appended/ {n=$2} END {print n + 0}' "$LOG/lost")?" \
    "h3b=$(awk '/^appended/ {print $2}' "$LOG/append3")" || rc=1
  [ $rc = 0 ] || fail "cut"
}

bench() {
  local loc local_dir h pids=()
  loc=$(fresh bench) || return 1
  local_dir=$(mktemp -d /tmp/tdbmh-local.XXXXXX)
  echo "one host:    share $(on 1 "$BIN" lockbench "$loc" 2000)"
  echo "             local $("$BIN" lockbench "$local_dir" 2000)"
  for h in 1 2 3; do
    bg "$h" "$LOG/bench$h" "$BIN" lockbench "$loc" 2000
    pids+=($PID)
  done
  for h in 1 2 3; do wait "${pids[$((h - 1))]}"; done
  for h in 1 2 3; do "$BIN" lockbench "$local_dir" 2000 >"$LOG/local$h" & done
  wait
  for h in 1 2 3; do
    echo "three hosts: share $(cat "$LOG/bench$h")"
    echo "             local $(cat "$LOG/local$h")"
  done
  rm -rf "$local_dir"
}

status=0
for r in $(seq 1 "$runs"); do
  for s in "${scenarios[@]}"; do
    t0=$(date +%s.%N)
    echo "=== $s (run $r of $runs)"
    case $s in
      kill) kill_holder ;;
      *) $s ;;
    esac
    res=$?
    echo "=== $s $([ $res = 0 ] && echo passed || echo FAILED) in \
$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}') s"
    [ $res = 0 ] || status=1
  done
done
rm -rf "$LOG"
exit $status
