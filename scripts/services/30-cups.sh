# CUPS: the local print server of the print service and its tests. Sourced
# by scripts/services/daemons. Starts the scheduler when it does not answer
# (the one CUPS_SERVER names, else the local one) and we are root; costs one
# lpstat when it already runs.

_pb_cups_answers() { LC_ALL=C lpstat -r 2>/dev/null | grep -q "scheduler is running"; }

if ! _pb_cups_answers; then
  if [ "$(id -u)" -eq 0 ]; then
    if [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; then
      if systemctl start cups.socket cups.service >/dev/null 2>&1 && _pb_cups_answers; then
        _pb_started "the CUPS scheduler" "systemd:cups.service cups.socket"
      fi
    fi
    if ! _pb_cups_answers; then
      mkdir -p /run/cups /run/pressbridge-services
      # In the foreground of a session of its own, so that its pid is known.
      _pb_daemon_with_pid /run/pressbridge-services/cupsd.pid /usr/sbin/cupsd -f </dev/null >/dev/null 2>&1
      for _ in $(seq 1 50); do
        _pb_cups_answers && break
        sleep 0.2
      done
      _pb_cups_answers && _pb_started "the CUPS scheduler" "$(cat /run/pressbridge-services/cupsd.pid 2>/dev/null)"
    fi
  fi
  if ! _pb_cups_answers; then
    unset -f _pb_cups_answers
    if [ "$(id -u)" -eq 0 ]; then
      echo "30-cups: the CUPS server does not answer" >&2
      return 1
    fi
    echo "30-cups: the CUPS server does not answer and only root may start it; printing tests will fail" >&2
    return 0
  fi
fi
unset -f _pb_cups_answers
