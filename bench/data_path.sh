#!/usr/bin/env bash
# The data path: wall-clock time and peak resident memory of whole runs
# that deliver a message to loopback SMTP sinks (bench/loopback_servers.py),
# set beside a raw send of the same message (bench/raw_send.c: the
# message already in its DATA form, written out by quillrelay_compose and
# handed to the socket with sendfile). The runs of each case are
# interleaved (raw, new, base, raw, new, base, ...), so that a change of
# load on the machine falls on all of them alike, and the median of RUNS
# runs is reported. Cases:
#   1gib      clear text, 1 GiB attachment          (against the raw send)
#   100mib    clear text, 100 MiB attachment        (against the raw send)
#   10mib     clear text, 10 MiB attachment
#   small     clear text, a short message, no attachment
#   rcpt50    clear text, a short message to 50 recipients
#   starttls  STARTTLS, 100 MiB attachment
#   implicit  TLS from the first byte, 100 MiB attachment
#
# Usage: bench/data_path.sh [CASE...]   (all cases by default)
#   NEW=build-rel/quillrelay      the build measured
#   COMPOSE=...                   its quillrelay_compose (default: beside NEW)
#   BASE=...                      a build to compare with (optional)
#   RUNS=5                        runs of each program per case
set -euo pipefail
cd "$(dirname "$0")/.."

NEW=${NEW:-build-rel/quillrelay}
COMPOSE=${COMPOSE:-$(dirname "$NEW")/quillrelay_compose}
BASE=${BASE:-}
RUNS=${RUNS:-5}
[ -x "$NEW" ] || { echo "no program at NEW=$NEW; build it first" >&2; exit 1; }
[ -x "$COMPOSE" ] || { echo "no quillrelay_compose at COMPOSE=$COMPOSE" >&2; exit 1; }
abs() { if [ -n "$1" ] && [ -e "$1" ]; then realpath "$1"; else echo "$1"; fi; }
NEW=$(abs "$NEW"); COMPOSE=$(abs "$COMPOSE"); BASE=$(abs "$BASE")
cases=("$@")
((${#cases[@]})) || cases=(1gib 100mib 10mib small rcpt50 starttls implicit)
# shellcheck source=scripts/lib/apt.sh
source scripts/lib/apt.sh
apt_install_missing time

# shellcheck source=bench/loopback_servers.sh
source bench/loopback_servers.sh
work=$(mktemp -d /tmp/quillrelay-data.XXXXXX)
start_loopback_servers "$work"

RAW=$work/raw_send
cc -O2 -Wall -Werror -o "$RAW" bench/raw_send.c

# Random content, so that nothing along the way (the page cache, the
# loopback, a compressing layer) gets it for less than real data.
attachment() {  # attachment MIB: the file's path, made once
  local f=$work/attachment-$1.bin
  if [ ! -e "$f" ]; then
    head -c "$(($1 * 1024 * 1024))" /dev/urandom >"$f"
    cat "$f" >/dev/null
  fi
  echo "$f"
}

rcpts() {  # 49 copy recipients
  local i out=""
  for ((i = 1; i <= 49; i++)); do out+="${out:+, }copia$i@example.net"; done
  echo "$out"
}

# request JSON-FIELDS: the document (not yet Base64) of a password-mode
# request to the loopback sinks, the fields given appended.
document() {
  printf '{"server":"localhost","oauth":false,"login":false,"user":"ana@example.com","pass":"pw","oauthuuid":"","from":"Ana <ana@example.com>","to":"bob@example.net","subject":"Informe","body":"Hola,\\nel informe.\\n"%s}' "$1"
}

# The message in its DATA form for the raw send: quillrelay_compose's
# wire form, checked to need no transparency (no bare LF, no line that
# starts with "."), and the end-of-data line after it.
raw_message() {  # raw_message DOCUMENT OUT
  printf '%s' "$1" >"$work/compose.json"
  "$COMPOSE" "$work/compose.json" >"$2"
  /usr/bin/python3 - "$2" <<'PY'
import sys
path = sys.argv[1]
with open(path, "rb") as f:
    prev = b"\n"
    while True:
        block = f.read(1 << 22)
        if not block:
            break
        joined = prev + block
        if b"\n." in joined or joined.count(b"\n") != joined.count(b"\r\n") + (prev == b"\n"):
            sys.exit("%s needs dot-stuffing or line-end repair; not a raw send" % path)
        prev = block[-1:]
    if prev != b"\n":
        sys.exit("%s does not end with a line end" % path)
PY
  printf '.\r\n' >>"$2"
}

# One timed run: prints "SECONDS KIB CPU" (wall clock, peak RSS, user and
# system CPU seconds: on a busy machine the wall clock is mostly the wait
# for the sink, the CPU time the process's own cost).
timed() {  # timed DIR COMMAND...
  local d=$1; shift
  local t0 t1 status
  t0=$EPOCHREALTIME
  set +e
  (cd "$d" && /usr/bin/time -f "%M %U %S" -o "$d/rss" "$@" >"$d/out" 2>"$d/err")
  status=$?
  set -e
  t1=$EPOCHREALTIME
  if [ "$status" != 0 ]; then
    echo "exit status $status of $*" >&2
    cat "$d/out" "$d/err" "$d"/*.log >&2 2>/dev/null || true
    exit 1
  fi
  awk -v a="$t0" -v b="$t1" '{ printf "%.4f %s %.2f\n", b - a, $1, $2 + $3 }' <(tail -1 "$d/rss")
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# run_case LABEL ENV-ARRAY-NAME PORT FIELDS RAW(yes|no)
run_case() {
  local label=$1 envname=$2 port=$3 fields=$4 raw=$5
  local -n envs=$envname
  local doc req i d
  doc=$(document ",\"port\":$port$fields")
  req=$(printf '%s' "$doc" | base64 -w0)
  if [ "$raw" = yes ]; then raw_message "$doc" "$work/raw.eml"; fi
  : >"$work/t.raw"; : >"$work/t.new"; : >"$work/t.base"
  for ((i = 0; i < RUNS; i++)); do
    d=$(mktemp -d "$work/run.XXXXXX")
    if [ "$raw" = yes ]; then timed "$d" "$RAW" "$PLAIN_PORT" "$work/raw.eml" >>"$work/t.raw"; fi
    timed "$d" "${envs[@]}" "$NEW" "$req" >>"$work/t.new"
    if [ -n "$BASE" ]; then timed "$d" "${envs[@]}" "$BASE" "$req" >>"$work/t.base"; fi
    rm -rf "$d"
  done
  local rt nt bt nr br nc bc
  nt=$(cut -d' ' -f1 "$work/t.new" | median)
  nr=$(cut -d' ' -f2 "$work/t.new" | median)
  nc=$(cut -d' ' -f3 "$work/t.new" | median)
  rt=-; bt=-; br=-; bc=-
  [ "$raw" = yes ] && rt=$(cut -d' ' -f1 "$work/t.raw" | median)
  if [ -n "$BASE" ]; then
    bt=$(cut -d' ' -f1 "$work/t.base" | median)
    br=$(cut -d' ' -f2 "$work/t.base" | median)
    bc=$(cut -d' ' -f3 "$work/t.base" | median)
  fi
  awk -v l="$label" -v rt="$rt" -v nt="$nt" -v bt="$bt" -v nr="$nr" -v br="$br" \
      -v nc="$nc" -v bc="$bc" 'BEGIN {
    f = "%-22s %8s %8s %8s %8s %8s %8s %8s %8s %8s\n"
    printf f, l,
      (rt == "-" ? "-" : sprintf("%.1f", rt * 1000)),
      (bt == "-" ? "-" : sprintf("%.1f", bt * 1000)),
      sprintf("%.1f", nt * 1000),
      (rt == "-" || bt == "-" ? "-" : sprintf("%.3f", bt / rt)),
      (rt == "-" ? "-" : sprintf("%.3f", nt / rt)),
      (bc == "-" ? "-" : sprintf("%.0f", bc * 1000)),
      sprintf("%.0f", nc * 1000),
      (br == "-" ? "-" : sprintf("%.2f", br / 1024)),
      sprintf("%.2f", nr / 1024) }'
}

# Read by run_case through a name reference.
# shellcheck disable=SC2034
ENV_PLAIN=(env)
# shellcheck disable=SC2034
ENV_TLS=(env -u SSL_CERT_FILE SSL_CERT_DIR="$CERT_DIR")

echo "median of $RUNS interleaved runs; wall clock and CPU (user + system) in ms, peak RSS in MiB"
printf '%-22s %8s %8s %8s %8s %8s %8s %8s %8s %8s\n' case raw base new base/raw new/raw \
  "base CPU" "new CPU" "base RSS" "new RSS"
for c in "${cases[@]}"; do
  case $c in
    1gib) run_case "plain, 1 GiB" ENV_PLAIN "$PLAIN_PORT" ",\"ssl\":false,\"files\":[\"$(attachment 1024)\"]" yes ;;
    100mib) run_case "plain, 100 MiB" ENV_PLAIN "$PLAIN_PORT" ",\"ssl\":false,\"files\":[\"$(attachment 100)\"]" yes ;;
    10mib) run_case "plain, 10 MiB" ENV_PLAIN "$PLAIN_PORT" ",\"ssl\":false,\"files\":[\"$(attachment 10)\"]" yes ;;
    small) run_case "plain, short message" ENV_PLAIN "$PLAIN_PORT" ",\"ssl\":false" yes ;;
    rcpt50) run_case "plain, 50 recipients" ENV_PLAIN "$PLAIN_PORT" ",\"ssl\":false,\"cc\":\"$(rcpts)\"" no ;;
    starttls) run_case "STARTTLS, 100 MiB" ENV_TLS "$TLS_PORT" ",\"ssl\":false,\"files\":[\"$(attachment 100)\"]" no ;;
    implicit) run_case "implicit TLS, 100 MiB" ENV_TLS "$IMPLICIT_PORT" ",\"ssl\":true,\"files\":[\"$(attachment 100)\"]" no ;;
    *) echo "unknown case $c" >&2; exit 2 ;;
  esac
done
