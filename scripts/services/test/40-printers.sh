# Test printers. Sourced by scripts/test-services after the daemons.
#
# Two IPP printers run by ippeveprinter on loopback ports, each keeping what
# it receives in /var/tmp/pressbridge-printers/<queue>/ (PB_TEST_PRINTERS_DIR;
# beside it <queue>.pid and <queue>.log):
#   pressbridge-color   127.0.0.1:18631  color, two-sided, Letter, Legal, A4,
#                                        A5, A6, envelopes and photo sizes
#                                        (borderless)
#   pressbridge-mono    127.0.0.1:18632  monochrome, one-sided, Letter only
# and four CUPS queues: one for each printer (lpadmin -m everywhere; their
# make and model are the printer's, "Acme ColorJet 500" and "Acme MonoLaser
# 100"), the fax queue pressbridge-fax (fax-typed, never printed to) and the
# stopped queue pressbridge-stopped (on the monochrome printer, disabled).
# It also installs the test backend pressbridge-hold (beside this script)
# into the CUPS backend folder: a queue on it holds each job while it reports
# the printer-state-reason its device URI names.
# Daemons keep running after the sourcing script ends. Quick when all is up.

PB_TEST_PRINTERS_DIR=/var/tmp/pressbridge-printers
export PB_TEST_PRINTERS_DIR
_pb_here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

_pb_port_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# _pb_printer NAME PORT ARGS...: an ippeveprinter for NAME unless one answers.
_pb_printer() {
  local name=$1 port=$2 dir="$PB_TEST_PRINTERS_DIR/$1"
  shift 2
  _pb_port_answers "$port" && return 0
  mkdir -p "$dir"
  # -n localhost: listen on 127.0.0.1 and ::1 only; -r off: no announcement.
  _pb_daemon_with_pid "$dir.pid" ippeveprinter -p "$port" -n localhost -r off -k -d "$dir" "$@" "$name" \
    </dev/null >"$dir.log" 2>&1
  local _
  for _ in $(seq 1 50); do
    _pb_port_answers "$port" && return 0
    # Until the pid is written, kill -0 0 asks about our own group.
    kill -0 "$(cat "$dir.pid" 2>/dev/null || echo 0)" 2>/dev/null || break
    sleep 0.1
  done
  echo "40-printers: ippeveprinter for $name did not start (needs the Avahi daemon); see $dir.log" >&2
  return 1
}

# _pb_queue NAME URI LPADMIN-ARGS...: the CUPS queue NAME for URI unless it is there.
_pb_queue() {
  local name=$1 uri=$2
  shift 2
  if [ "$(LC_ALL=C lpstat -v "$name" 2>/dev/null)" = "device for $name: $uri" ]; then
    return 0
  fi
  lpadmin -p "$name" -v "$uri" "$@" -o printer-is-shared=false -E >/dev/null 2>&1 || {
    echo "40-printers: lpadmin could not add $name" >&2
    return 1
  }
  # CUPS builds an everywhere queue's driver in the background.
  local _
  for _ in $(seq 1 100); do
    lpoptions -p "$name" -l >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "40-printers: the queue $name has no driver" >&2
  return 1
}

# _pb_everywhere_model NAME MODEL: the model of an everywhere queue's PPD.
# CUPS 2.4.2 writes it as "Printer" (its clean-up of the printer's make and
# model cuts at every blank); put back the model the printer reports, in the
# lines CUPS writes it into, so that the queue's make and model are the
# printer's ("Acme" from the PPD's Manufacturer, MODEL from its ModelName).
_pb_everywhere_model() {
  local name=$1 model=$2 ppd="/etc/cups/ppd/$1.ppd" fixed rc
  [ -r "$ppd" ] || return 0
  grep -qxF "*ModelName: \"$model\"" "$ppd" && return 0
  fixed="$(mktemp)" || return 1
  sed -e "s|^\*ModelName: .*|*ModelName: \"$model\"|" \
    -e "s|^\*Product: .*|*Product: \"($model)\"|" \
    -e "s|^\*NickName: .*|*NickName: \"$model - IPP Everywhere\"|" \
    -e "s|^\*ShortNickName: .*|*ShortNickName: \"$model - IPP Everywhere\"|" "$ppd" >"$fixed"
  lpadmin -p "$name" -P "$fixed" >/dev/null 2>&1
  rc=$?
  rm -f "$fixed"
  [ $rc -eq 0 ] && return 0
  echo "40-printers: could not set the model of $name" >&2
  return 1
}

# _pb_backend NAME: the test backend NAME from beside this script, unless
# the CUPS backend folder holds it already. CUPS runs a backend of mode
# 0755 as its own unprivileged user.
_pb_backend() {
  local dir
  dir="$(cups-config --serverbin 2>/dev/null || echo /usr/lib/cups)/backend"
  cmp -s "$_pb_here/$1" "$dir/$1" && return 0
  install -m 0755 -o root -g root "$_pb_here/$1" "$dir/$1" || {
    echo "40-printers: could not install the backend $1 into $dir" >&2
    return 1
  }
}

_pb_printers_up() {
  _pb_backend pressbridge-hold || return 1
  _pb_printer pressbridge-color 18631 -2 -s 10,5 -M Acme -m "ColorJet 500" \
    -f application/pdf,image/jpeg,image/png,image/pwg-raster,image/urf || return 1
  # With an attributes file ippeveprinter takes no other printer options.
  _pb_printer pressbridge-mono 18632 -a "$_pb_here/pressbridge-mono.conf" || return 1
  _pb_queue pressbridge-color ipp://localhost:18631/ipp/print -m everywhere || return 1
  _pb_everywhere_model pressbridge-color "ColorJet 500" || return 1
  _pb_queue pressbridge-mono ipp://localhost:18632/ipp/print -m everywhere || return 1
  _pb_everywhere_model pressbridge-mono "MonoLaser 100" || return 1
  _pb_queue pressbridge-fax ipp://localhost:18632/ipp/print -P "$_pb_here/pressbridge-fax.ppd" || return 1
  _pb_queue pressbridge-stopped ipp://localhost:18632/ipp/print -m everywhere || return 1
  _pb_everywhere_model pressbridge-stopped "MonoLaser 100" || return 1
  # Enabled by lpadmin -E; stopped again every time.
  cupsdisable pressbridge-stopped >/dev/null 2>&1 || return 1
}

_pb_rc=0
if [ "$(id -u)" -eq 0 ]; then
  mkdir -p "$PB_TEST_PRINTERS_DIR"
  _pb_printers_up || _pb_rc=1
elif ! LC_ALL=C lpstat -v pressbridge-color >/dev/null 2>&1; then
  echo "40-printers: the test printers are missing and only root may add them; printing tests will fail" >&2
fi
unset -f _pb_port_answers _pb_printer _pb_queue _pb_everywhere_model _pb_backend _pb_printers_up
unset _pb_here
return $_pb_rc
