# The system D-Bus daemon: the Avahi daemon and its clients talk over it.
# Sourced by scripts/services/daemons; starts the daemon only when none answers
# and we are root.

_pb_dbus_answers() {
  [ -S /run/dbus/system_bus_socket ] &&
    timeout 5 dbus-send --system --print-reply --dest=org.freedesktop.DBus \
      /org/freedesktop/DBus org.freedesktop.DBus.GetId >/dev/null 2>&1
}

if ! _pb_dbus_answers; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "services: the system D-Bus daemon is not running (starting it needs root)" >&2
  elif ! command -v dbus-daemon >/dev/null 2>&1; then
    echo "services: dbus-daemon is not installed" >&2
  else
    mkdir -p /run/dbus
    # A pid file whose process is gone would stop the daemon from starting.
    if [ -f /run/dbus/pid ] && ! kill -0 "$(cat /run/dbus/pid 2>/dev/null)" 2>/dev/null; then
      rm -f /run/dbus/pid
    fi
    dbus-uuidgen --ensure >/dev/null 2>&1 || true
    _pb_daemon dbus-daemon --system --fork </dev/null >/dev/null 2>&1 || true
    for _pb_i in $(seq 50); do
      _pb_dbus_answers && break
      sleep 0.1
    done
    unset _pb_i
    if _pb_dbus_answers; then
      # The bus's own configuration names the pid file.
      _pb_started "the system D-Bus daemon" "$(cat /run/dbus/pid 2>/dev/null)"
    else
      echo "services: the system D-Bus daemon did not start" >&2
    fi
  fi
fi
unset -f _pb_dbus_answers
