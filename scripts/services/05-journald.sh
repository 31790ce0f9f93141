# The journal: the event log of the programs. Sourced by
# scripts/services/daemons; starts systemd-journald on its own (no systemd
# needed) when no journal daemon answers and we are root.

# A daemon answers on the journal's socket (systemd-cat connects to it; true
# writes nothing): a socket file whose daemon is gone, or replaced, does not
# count.
_pb_journal_runs() { systemd-cat true 2>/dev/null; }

if ! _pb_journal_runs; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "services: no journal daemon runs (starting it needs root)" >&2
  elif [ ! -x /lib/systemd/systemd-journald ]; then
    echo "services: /lib/systemd/systemd-journald is not installed" >&2
  else
    # In a session of its own; it keeps running after the script.
    mkdir -p /run/pressbridge-services
    _pb_daemon_with_pid /run/pressbridge-services/journald.pid /lib/systemd/systemd-journald \
      </dev/null >/dev/null 2>&1
    for _pb_i in $(seq 50); do
      _pb_journal_runs && break
      sleep 0.1
    done
    unset _pb_i
    if _pb_journal_runs; then
      _pb_started "the journal daemon" "$(cat /run/pressbridge-services/journald.pid 2>/dev/null)"
    else
      echo "services: the journal daemon did not start" >&2
    fi
  fi
fi
unset -f _pb_journal_runs
