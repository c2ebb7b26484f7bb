#!/usr/bin/env bash
# A test bed of several hosts that share one folder over NFSv4, on one machine
# and without kernel NFS: a user-space server (nfs-ganesha) in a network
# namespace of its own, and each host in its own network namespace, joined by
# veth pairs to a bridge in a third namespace. Every address lives inside
# those namespaces; the machine's own network is never touched.
#
#   testbed.sh check          exit 0 when the bed can come up here, else say why
#   testbed.sh up [HOSTS]     server plus HOSTS hosts (default 3)
#   testbed.sh down           stops everything the bed started, removes it all
#   testbed.sh run H CMD...   runs CMD on host H (1..HOSTS) in fresh PID and UTS
#                             namespaces with hostname tdbmh-hH
#   testbed.sh cut H | mend H takes host H's link down / brings it back
#   testbed.sh url [PATH]     the engine location of the shared folder
#
# Needs root, iproute2, unshare, ganesha.nfsd with its VFS backend. State in
# $TDB_MH_DIR (default /tmp/tdbmh): the exported folder, config, log, pids.
set -euo pipefail

P=tdbmh
DIR=${TDB_MH_DIR:-/tmp/tdbmh}
NET=10.213.38
LEASE=${TDB_MH_LEASE:-3}
SERVER_IP=$NET.1

die() {
  echo "testbed: $*" >&2
  exit 1
}

check() {
  [ "$(id -u)" = 0 ] || {
    echo "testbed: needs root"
    return 1
  }
  for t in ip unshare ganesha.nfsd; do
    command -v "$t" >/dev/null || {
      echo "testbed: $t missing (tools/install-deps.sh installs nfs-ganesha)"
      return 1
    }
  done
  ls /usr/lib/*/ganesha/libfsalvfs.so >/dev/null 2>&1 || {
    echo "testbed: the VFS backend of nfs-ganesha is missing (package nfs-ganesha-vfs)"
    return 1
  }
  unshare --net --pid --uts --fork true 2>/dev/null || {
    echo "testbed: this machine does not allow network/PID/UTS namespaces"
    return 1
  }
  ip netns add $P-probe 2>/dev/null && ip netns del $P-probe || {
    echo "testbed: ip netns does not work here"
    return 1
  }
  return 0
}

write_config() {
  mkdir -p "$DIR/export" "$DIR/recov"
  cat >"$DIR/ganesha.conf" <<EOF
NFS_CORE_PARAM {
  Protocols = 4;
  Enable_NLM = false;
  Enable_RQUOTA = false;
  NFS_Port = 2049;
  Bind_addr = $SERVER_IP;
}
NFS_KRB5 { Active_krb5 = false; }
NFSV4 {
  Graceless = true;
  Lease_Lifetime = $LEASE;
  RecoveryBackend = fs;
  RecoveryRoot = "$DIR/recov";
  Only_Numeric_Owners = true;
}
EXPORT_DEFAULTS { Access_Type = RW; Squash = No_Root_Squash; }
EXPORT {
  Export_Id = 38;
  Path = "$DIR/export";
  Pseudo = "/share";
  Protocols = 4;
  Transports = TCP;
  Access_Type = RW;
  Squash = No_Root_Squash;
  SecType = sys;
  FSAL { Name = VFS; }
}
LOG { Default_Log_Level = EVENT; }
EOF
}

up() {
  local hosts=${1:-3}
  check >/dev/null || die "$(check)"
  [ -e "$DIR/up" ] && die "already up (testbed.sh down first)"
  mkdir -p "$DIR"
  echo "$hosts" >"$DIR/hosts"
  touch "$DIR/up"
  ip netns add $P-net
  ip netns exec $P-net ip link add br0 type bridge
  ip netns exec $P-net ip link set br0 up
  ip netns exec $P-net ip link set lo up
  local n
  for n in srv $(seq 1 "$hosts"); do
    local ns=$P-$n ip
    [ "$n" = srv ] && ip=$SERVER_IP || ip=$NET.$((10 + n))
    ip netns add "$ns"
    ip netns exec "$ns" ip link set lo up
    # One end in the host, the other on the bridge.
    ip netns exec $P-net ip link add "v$n" type veth peer name eth0 netns "$ns"
    ip netns exec $P-net ip link set "v$n" master br0 up
    ip netns exec "$ns" ip addr add "$ip/24" dev eth0
    ip netns exec "$ns" ip link set eth0 up
  done
  write_config
  ip netns exec $P-srv ganesha.nfsd -F -f "$DIR/ganesha.conf" -L "$DIR/ganesha.log" \
    -p "$DIR/ganesha.pid" >/dev/null 2>&1 &
  echo $! >"$DIR/server.pid"
  # Up when the port answers from a host.
  local i
  for i in $(seq 1 100); do
    if ip netns exec $P-1 bash -c "exec 3<>/dev/tcp/$SERVER_IP/2049" 2>/dev/null; then
      echo "testbed: up, $hosts hosts, lease ${LEASE}s, server $SERVER_IP:/share"
      return 0
    fi
    kill -0 "$(cat "$DIR/server.pid")" 2>/dev/null || break
    sleep 0.1
  done
  tail -20 "$DIR/ganesha.log" >&2 || true
  down
  die "the server did not come up"
}

down() {
  # Every process still inside one of the bed's namespaces goes first.
  local ns pid
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^$P-" || true); do
    for pid in $(ip netns pids "$ns" 2>/dev/null || true); do kill -TERM "$pid" 2>/dev/null || true; done
  done
  sleep 0.3
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^$P-" || true); do
    for pid in $(ip netns pids "$ns" 2>/dev/null || true); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -f "$DIR/up" "$DIR/server.pid" "$DIR/ganesha.pid"
}

run() {
  local h=$1
  shift
  [ -e "$DIR/up" ] || die "not up"
  # A PID namespace of its own, as a machine has: pids repeat across hosts.
  exec ip netns exec "$P-$h" unshare --pid --uts --fork --kill-child \
    bash -c 'hostname "$0"; exec "$@"' "$P-h$h" "$@"
}

case "${1:-}" in
  check) check && echo "testbed: namespaces and nfs-ganesha available" ;;
  up) up "${2:-3}" ;;
  down) down ;;
  run)
    shift
    run "$@"
    ;;
  cut) ip netns exec $P-net ip link set "v$2" down ;;
  mend) ip netns exec $P-net ip link set "v$2" up ;;
  url) echo "nfs://$SERVER_IP/share${2:+/$2}" ;;
  dir) echo "$DIR/export" ;;
  *)
    sed -n '2,20p' "$0" >&2
    exit 2
    ;;
esac
