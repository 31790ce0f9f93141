# CUPS: the local print server of the print service and its tests. Sourced
# by scripts/test-services. Starts the scheduler when it does not answer and
# we are root; costs one lpstat when it already runs.

_pb_cups_answers() { LC_ALL=C lpstat -r 2>/dev/null | grep -q "scheduler is running"; }

if ! _pb_cups_answers; then
  if [ "$(id -u)" -eq 0 ]; then
    if [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; then
      systemctl start cups.socket cups.service >/dev/null 2>&1 || true
    fi
    if ! _pb_cups_answers; then
      mkdir -p /run/cups
      # cupsd detaches itself; setsid keeps it out of our session.
      _pb_daemon setsid /usr/sbin/cupsd </dev/null >/dev/null 2>&1 || true
    fi
    for _ in $(seq 1 50); do
      _pb_cups_answers && break
      sleep 0.2
    done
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
