# An Avahi daemon restricted to the loopback interface
# (tests/services/avahi-daemon.conf), started when none runs and we are
# root. A daemon that already runs is used as it is. Needs 10-dbus.sh.

_pb_avahi_running() {
  timeout 5 dbus-send --system --print-reply --dest=org.freedesktop.Avahi / \
    org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q "int32 2"
}

# Publishes a throw-away service and waits (at most 5 s) for avahi-browse to
# see it on the loopback interface.
_pb_avahi_sees_loopback() {
  local name="pressbridge-check-$$" pub found=1
  avahi-publish -s "$name" _pbcheck._tcp 9 </dev/null >/dev/null 2>&1 &
  pub=$!
  for _ in $(seq 10); do
    if timeout 5 avahi-browse -pt _pbcheck._tcp 2>/dev/null | grep -q "^+;lo;.*;$name;"; then
      found=0
      break
    fi
    sleep 0.5
  done
  kill "$pub" 2>/dev/null || true
  wait "$pub" 2>/dev/null || true
  return $found
}

if ! _pb_avahi_running; then
  if avahi-daemon --check 2>/dev/null; then
    echo "services: an Avahi daemon runs but does not answer on the system bus" >&2
  elif [ "$(id -u)" -ne 0 ]; then
    echo "services: no Avahi daemon runs (starting it needs root)" >&2
  elif ! command -v avahi-daemon >/dev/null 2>&1; then
    echo "services: avahi-daemon is not installed" >&2
  else
    # mDNS on loopback needs multicast there.
    ip link set lo multicast on 2>/dev/null || true
    # The bus may have started before Avahi's bus policy was installed.
    dbus-send --system --type=method_call --dest=org.freedesktop.DBus \
      /org/freedesktop/DBus org.freedesktop.DBus.ReloadConfig >/dev/null 2>&1 || true
    _pb_daemon avahi-daemon -D --no-rlimits --no-chroot -f "$_pb_root/tests/services/avahi-daemon.conf" \
      </dev/null >/dev/null 2>&1 || true
    for _pb_i in $(seq 100); do
      _pb_avahi_running && break
      sleep 0.1
    done
    unset _pb_i
    if ! _pb_avahi_running; then
      echo "services: the Avahi daemon did not start" >&2
    else
      _pb_started "an Avahi daemon limited to the loopback interface" "$(cat /run/avahi-daemon/pid 2>/dev/null)"
      PB_STARTED_AVAHI=1
      _pb_avahi_sees_loopback ||
        echo "services: the Avahi daemon does not see services on the loopback interface" >&2
    fi
  fi
fi
unset -f _pb_avahi_running _pb_avahi_sees_loopback
