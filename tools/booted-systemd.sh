#!/bin/bash
# A real systemd booted as PID 1 of private pid, mount, network, UTS, IPC and cgroup namespaces, on
# a throwaway overlay copy of this computer's root: the product's package is installed there and
# its unit, D-Bus, logind and polkit run for real. Nothing the guest writes reaches the disk (the
# overlay's upper layer is a tmpfs), and when it stops no mount, cgroup or process is left. Needs
# real root.
#
#   booted-systemd.sh start            boot; prints the host pid of the guest's PID 1 once the
#                                      boot has finished
#   booted-systemd.sh run PID CMD...   run CMD inside the guest as root, with a clean environment
#   booted-systemd.sh stop PID         power the guest off and remove what it left
#
# QUORVAN_GUEST_BIND="dir ..." shows host directories read-only at the same path in the guest
# (the guest has its own /tmp and /run); QUORVAN_GUEST_BIND_WRITABLE="dir ..." the same, writable
# (what the guest must hand back, such as screenshots). QUORVAN_GUEST_ADDRESSES="192.0.2.1/24 ..." adds addresses
# to the guest's loopback, its only interface.
set -euo pipefail
BASE=/run/quorvan-guests
SELF=$(readlink -f "$0")
CG2=/sys/fs/cgroup/unified                                       # hybrid cgroup layout
[ -f /sys/fs/cgroup/cgroup.controllers ] && CG2=/sys/fs/cgroup   # pure cgroup2
TARGET=quorvan-guest.target

guest_root() {  # PID 1 of the new pid namespace, in new mount and cgroup namespaces
  local id=$1 R=$BASE/root.$1 O=$BASE/ovl.$1
  mount --make-rprivate /
  mount -t tmpfs -o mode=755 quorvan-guest-upper "$O"
  mkdir -p "$O/upper" "$O/work"
  mount -t overlay quorvan-guest -o "lowerdir=/,upperdir=$O/upper,workdir=$O/work" "$R"
  # The API file systems as a container manager lays them out: /sys and /proc/sys read-only.
  mount -t proc -o nosuid,nodev,noexec proc "$R/proc"
  mount --bind "$R/proc/sys" "$R/proc/sys"
  mount -o remount,bind,ro,nosuid,nodev,noexec "$R/proc/sys"
  if [ -e "$R/proc/sysrq-trigger" ]; then
    mount --bind "$R/proc/sysrq-trigger" "$R/proc/sysrq-trigger"
    mount -o remount,bind,ro "$R/proc/sysrq-trigger"
  fi
  mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$R/sys"
  mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 "$R/sys/fs/cgroup"  # the namespace's own subtree
  mount -t tmpfs -o mode=755,nosuid,size=64m quorvan-guest-dev "$R/dev"
  for d in null zero full random urandom tty; do
    [ -c "/dev/$d" ] || continue
    touch "$R/dev/$d"; mount --bind "/dev/$d" "$R/dev/$d"
  done
  mkdir -p "$R/dev/pts" "$R/dev/shm" "$R/dev/mqueue"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=620,gid=5 devpts "$R/dev/pts"
  ln -s pts/ptmx "$R/dev/ptmx"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$R/dev/shm"
  mount -t mqueue mqueue "$R/dev/mqueue"
  ln -s /proc/self/fd "$R/dev/fd";      ln -s /proc/self/fd/0 "$R/dev/stdin"
  ln -s /proc/self/fd/1 "$R/dev/stdout"; ln -s /proc/self/fd/2 "$R/dev/stderr"
  mount -t tmpfs -o mode=755,nosuid,nodev tmpfs "$R/run"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$R/tmp"
  for d in ${QUORVAN_GUEST_BIND:-}; do
    mkdir -p "$R$d"; mount --bind "$d" "$R$d"; mount -o remount,bind,ro "$R$d"
  done
  for d in ${QUORVAN_GUEST_BIND_WRITABLE:-}; do
    mkdir -p "$R$d"; mount --bind "$d" "$R$d"
  done
  # The guest's identity and what a package install may do there (in the overlay only).
  tr -d - </proc/sys/kernel/random/uuid >"$R/etc/machine-id"
  rm -f "$R/var/lib/dbus/machine-id"
  echo quorvan-guest >"$R/etc/hostname"; hostname quorvan-guest
  rm -f "$R/usr/sbin/policy-rc.d"      # a container's "exit 101" would keep the postinst from starting units
  # A small boot: D-Bus, logind and user sessions. A full multi-user boot starts every service
  # enabled on this computer and some never finish without a real network.
  cat >"$R/etc/systemd/system/$TARGET" <<'UNIT'
[Unit]
Description=Quorvan test guest (basic system, D-Bus, logind)
Requires=basic.target
Wants=dbus.service systemd-logind.service systemd-user-sessions.service
After=basic.target dbus.service systemd-logind.service systemd-user-sessions.service
AllowIsolate=yes
UNIT
  ip link set lo up
  for a in ${QUORVAN_GUEST_ADDRESSES:-}; do ip addr add "$a" dev lo; done
  mkdir -p "$R/.oldroot"; cd "$R"; pivot_root . .oldroot; cd /
  umount -l /.oldroot; rmdir /.oldroot
  # No kernel modules, clock, raw I/O or reboot for the guest.
  exec setpriv --bounding-set -sys_module,-sys_time,-sys_rawio,-sys_boot \
    env -i container=other PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /lib/systemd/systemd --system --unit="$TARGET" --show-status=false
}

inside() { local pid=$1; shift
  nsenter -t "$pid" -a env -i container=other TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

case "${1:-}" in
  start)
    [ "$(id -u)" = 0 ] || { echo "booted-systemd: needs root" >&2; exit 1; }
    id=$$
    mkdir -p "$BASE/root.$id" "$BASE/ovl.$id" "$CG2/quorvan-guest-$id"
    ( echo "$BASHPID" >"$CG2/quorvan-guest-$id/cgroup.procs"   # the cgroup namespace's root
      exec unshare --pid --mount --net --uts --ipc --cgroup --fork "$SELF" guest-root "$id"
    ) </dev/null >"$BASE/boot.$id.log" 2>&1 &
    unshared=$! pid=
    for _ in $(seq 250); do                   # the child of unshare is PID 1 inside
      pid=$(awk '{print $1}' /proc/$unshared/task/$unshared/children 2>/dev/null) || true
      [ -n "$pid" ] && [ "$(readlink /proc/$pid/exe 2>/dev/null)" = /usr/lib/systemd/systemd ] && break
      kill -0 $unshared 2>/dev/null || { cat "$BASE/boot.$id.log" >&2; exit 1; }
      sleep 0.02
    done
    [ -n "$pid" ] || { echo "booted-systemd: systemd did not start" >&2; cat "$BASE/boot.$id.log" >&2; exit 1; }
    state=
    for _ in $(seq 600); do                   # the manager first, then the end of the boot
      state=$(inside "$pid" systemctl is-system-running --wait 2>/dev/null) && break
      case "$state" in running|degraded|maintenance) break ;; esac
      sleep 0.1
    done
    echo "booted-systemd: $state" >&2
    echo "$pid" ;;
  guest-root) guest_root "$2" ;;
  run) pid=$2; shift 2; inside "$pid" "$@" ;;
  stop)
    pid=$2
    cg=$(awk -F: '$1==0{print $3}' /proc/"$pid"/cgroup 2>/dev/null | cut -d/ -f2) || true
    kill -s SIGRTMIN+4 "$pid" 2>/dev/null || true      # poweroff; PID 1 then exits
    for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -0 "$pid" 2>/dev/null && kill -9 "$pid"        # ends the whole pid namespace
    case "$cg" in quorvan-guest-*)
      for _ in $(seq 50); do
        find "$CG2/$cg" -depth -type d -exec rmdir {} \; 2>/dev/null || true
        [ -d "$CG2/$cg" ] || break; sleep 0.1
      done
      id=${cg#quorvan-guest-}
      rmdir "$BASE/root.$id" "$BASE/ovl.$id" 2>/dev/null || true
      rm -f "$BASE/boot.$id.log" ;;
    esac ;;
  *) echo "usage: $0 start | run PID CMD... | stop PID" >&2; exit 2 ;;
esac
