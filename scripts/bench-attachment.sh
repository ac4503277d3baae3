#!/usr/bin/env bash
# Writes a message with a 1 GiB attachment to /dev/null through the
# test-only quillrelay_compose and reports throughput and the process's peak
# resident memory; then, for comparison, a plain Base64 of the same file
# with coreutils. The attachment lives in /tmp and is removed at the end.
#
# Usage: scripts/bench-attachment.sh [path/to/quillrelay_compose]
#   default: $QUILLRELAY_COMPOSE, else build-mail-rel/ or build/ quillrelay_compose
#   SIZE_MIB=1024 by default.
set -euo pipefail
cd "$(dirname "$0")/.."

compose=${1:-${QUILLRELAY_COMPOSE:-}}
if [ -z "$compose" ]; then
  for candidate in build-mail-rel/quillrelay_compose build/quillrelay_compose; do
    if [ -x "$candidate" ]; then compose=$candidate; break; fi
  done
fi
[ -x "${compose:-}" ] || { echo "quillrelay_compose not found; build it first" >&2; exit 1; }

size_mib=${SIZE_MIB:-1024}
work=$(mktemp -d /tmp/quillrelay-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
attachment=$work/attachment.bin
request=$work/request.json

echo "creating a ${size_mib} MiB attachment in $work"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$attachment"
printf '{"from":"Ana <ana@example.com>","to":"bob@example.org","subject":"Prueba","body":"Adjunto.\\n","files":["%s"]}' \
  "$attachment" >"$request"
# Warm the page cache so that both runs below read from memory.
cat "$attachment" >/dev/null

measure() {  # measure LABEL COMMAND... : prints seconds, MiB/s and peak RSS
  local label=$1; shift
  local report=$work/time.txt
  /usr/bin/time -v -o "$report" "$@" >/dev/null
  local elapsed rss seconds
  elapsed=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$report")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$report")
  seconds=$(awk -v t="$elapsed" 'BEGIN { n = split(t, p, ":"); s = 0;
    for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }')
  awk -v l="$label" -v s="$seconds" -v r="$rss" -v m="$size_mib" 'BEGIN {
    printf "%-28s %7.2f s  %8.1f MiB/s  peak RSS %6.1f MiB\n", l, s, (s > 0 ? m / s : 0), r / 1024 }'
}

measure "quillrelay_compose" "$compose" "$request"
measure "base64 -w 76 (coreutils)" base64 -w 76 "$attachment"
