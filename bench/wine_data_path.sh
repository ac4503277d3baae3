#!/usr/bin/env bash
# The Windows data path under Wine, set beside Linux's on the same machine:
# the DATA phase of a clear-text delivery of a 100 MiB attachment, timed by
# the loopback sink itself (from its 354 reply to the end of the data, see
# bench/loopback_servers.py), so that Wine's start-up, which is long and
# uneven, is left out. Rows, interleaved run by run, medians of RUNS:
#   linux raw       bench/raw_send.c: the DATA form handed over with sendfile
#   linux           the Linux build
#   wine raw tf     bench/raw_send_windows.c: TransmitFile
#   wine raw 82k    ReadFile and send in turn, the Windows build's block size
#   wine raw 256k   the same with 256 KiB blocks
#   wine raw 1m     and with 1 MiB blocks
#   wine raw sndbuf the 82 KiB blocks with SO_SNDBUF at 1 MiB
#   wine            the Windows build
#   wine base       with BASE_EXE set, that build (the commit before, say)
# The raw rows are what any Windows program pays under Wine to move the
# same bytes: the difference between "wine" and them is ours, the rest is
# Wine's own.
#
# Usage: bench/wine_data_path.sh
#   NEW=build-rel/quillrelay           the Linux build (quillrelay_compose beside it)
#   EXE=build-windows/quillrelay.exe   the Windows build
#   BASE_EXE=...                       a Windows build to compare with (optional)
#   RUNS=5  MIB=100
set -euo pipefail
cd "$(dirname "$0")/.."

NEW=${NEW:-build-rel/quillrelay}
EXE=${EXE:-build-windows/quillrelay.exe}
COMPOSE=${COMPOSE:-$(dirname "$NEW")/quillrelay_compose}
RUNS=${RUNS:-5}
MIB=${MIB:-100}
for f in "$NEW" "$EXE" "$COMPOSE"; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "missing $f; build it first" >&2; exit 1; }
done
NEW=$(realpath "$NEW"); EXE=$(realpath "$EXE"); COMPOSE=$(realpath "$COMPOSE")
BASE_EXE=${BASE_EXE:+$(realpath "$BASE_EXE")}
# shellcheck source=scripts/lib/apt.sh
source scripts/lib/apt.sh
apt_install_missing gcc-mingw-w64-x86-64-posix

# shellcheck source=bench/loopback_servers.sh
source bench/loopback_servers.sh
work=$(mktemp -d /tmp/quillrelay-wine-data.XXXXXX)
start_loopback_servers "$work"
eval "$(scripts/wine-prefix "$work/wineprefix")"
trap 'wineserver -k >/dev/null 2>&1 || true; exec 3>&-; wait "$loopback_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

RAW=$work/raw_send
cc -O2 -Wall -Werror -o "$RAW" bench/raw_send.c
RAW_WIN=$work/raw_send_windows.exe
x86_64-w64-mingw32-gcc-posix -O2 -Wall -Werror -o "$RAW_WIN" bench/raw_send_windows.c \
  -lws2_32 -lmswsock

attachment=$work/attachment.bin
head -c "$((MIB * 1024 * 1024))" /dev/urandom >"$attachment"
winpath() { printf 'Z:%s' "${1//\//\\\\}"; }
document() {  # document FILE-AS-JSON-STRING
  printf '{"server":"127.0.0.1","port":%s,"oauth":false,"login":false,"ssl":false,"user":"ana@example.com","pass":"pw","oauthuuid":"","from":"Ana <ana@example.com>","to":"bob@example.net","subject":"Informe","body":"Hola\\n","files":["%s"]}' \
    "$PLAIN_PORT" "$1"
}
req_linux=$(document "$attachment" | base64 -w0)
req_windows=$(document "$(winpath "$attachment")" | base64 -w0)
document "$attachment" >"$work/compose.json"
"$COMPOSE" "$work/compose.json" >"$work/raw.eml"
printf '.\r\n' >>"$work/raw.eml"
raw_win=$(winpath "$work/raw.eml"); raw_win=${raw_win//\\\\/\\}

phases=$work/data_phases
: >"$phases"
labels=("linux raw" "linux" "wine raw tf" "wine raw 82k" "wine raw 256k" "wine raw 1m" "wine raw sndbuf" "wine")
run_row() {  # run_row INDEX: one delivery; its DATA phase appended to $work/t.INDEX
  local before after
  before=$(wc -l <"$phases" 2>/dev/null || echo 0)
  (
    cd "$work/run"
    case $1 in
      0) "$RAW" "$PLAIN_PORT" "$work/raw.eml" ;;
      1) "$NEW" "$req_linux" >/dev/null ;;
      2) wine "$RAW_WIN" "$PLAIN_PORT" "$raw_win" 0 0 ;;
      3) wine "$RAW_WIN" "$PLAIN_PORT" "$raw_win" 83968 0 ;;
      4) wine "$RAW_WIN" "$PLAIN_PORT" "$raw_win" 262144 0 ;;
      5) wine "$RAW_WIN" "$PLAIN_PORT" "$raw_win" 1048576 0 ;;
      6) wine "$RAW_WIN" "$PLAIN_PORT" "$raw_win" 83968 1048576 ;;
      7) wine "$EXE" "$req_windows" >/dev/null ;;
      8) wine "$BASE_EXE" "$req_windows" >/dev/null ;;
    esac
  ) || { echo "${labels[$1]} failed" >&2; exit 1; }
  after=$(wc -l <"$phases")
  [ "$after" = $((before + 1)) ] || { echo "${labels[$1]}: no DATA phase recorded" >&2; exit 1; }
  tail -1 "$phases" >>"$work/t.$1"
}
[ -n "$BASE_EXE" ] && labels+=("wine base")
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

mkdir -p "$work/run"
for ((i = 0; i < RUNS; i++)); do
  for r in "${!labels[@]}"; do run_row "$r"; done
done
base=$(median <"$work/t.0")
echo "DATA phase of a $MIB MiB attachment, median of $RUNS interleaved runs, as the sink saw it"
printf '%-16s %10s %12s\n' row ms "/ linux raw"
for r in "${!labels[@]}"; do
  m=$(median <"$work/t.$r")
  awk -v l="${labels[$r]}" -v m="$m" -v b="$base" 'BEGIN { printf "%-16s %10.1f %12.2f\n", l, m * 1000, m / b }'
done
