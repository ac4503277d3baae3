#!/usr/bin/env bash
# Fixed cost of one run: instructions from exec to exit, counted by
# callgrind (deterministic, so a busy machine does not move them), and peak
# resident memory from /usr/bin/time (the median of five runs), for
#   decode   a run whose argument is not Base64 (fails at once)
#   plain    a password-mode delivery of a short message, clear text
#   attach   the same with a small PDF attached (media type looked up)
#   1gib     the same with a 1 GiB attachment (memory only)
#   starttls a password-mode delivery over STARTTLS, trust from a hashed
#            directory (SSL_CERT_DIR: the system's with the test CA added)
#   store    the STARTTLS delivery as each build verifies with no SSL_*
#            variable on a system whose store holds the test CA: before, the
#            bundle file parsed whole plus the directory; now, issuers looked
#            up in the directory (emulated with the variables, as the
#            system's own store cannot be changed here)
#   token    a token-mode run: token fetched over HTTPS through a CONNECT
#            proxy, then STARTTLS and XOAUTH2 (trust as for starttls)
#   bundle   the starttls and token runs with trust from a bundle file
#            instead (SSL_CERT_FILE: the system bundle with the test CA
#            added; no SSL_CERT_DIR), and each set against its hashed-
#            directory twin of the same build
#   floor    for reference, the least any OpenSSL client does for the
#            STARTTLS session (bench/openssl_starttls_floor.c, built here):
#            the library's own share of the starttls rows
# against loopback servers started here (bench/loopback_servers.py). With
# BASE set, every figure is taken for that build too, side by side.
#
# Usage: bench/startup.sh
#   NEW=build-rel/quillrelay             the build measured
#   NEW_TOKEN=...                        its token-service test copy, the
#       program asking https://token.quillrelay.test; by default the
#       quillrelay_token_e2e beside NEW, which a build with QUILLRELAY_TESTS
#       on (the default) makes: cmake --build DIR --target quillrelay_token_e2e
#   BASE=..., BASE_TOKEN=...             the build to compare with (optional)
# A missing token copy leaves its row out.
set -euo pipefail
cd "$(dirname "$0")/.."

NEW=${NEW:-build-rel/quillrelay}
NEW_TOKEN=${NEW_TOKEN:-$(dirname "$NEW")/quillrelay_token_e2e}
BASE=${BASE:-}
BASE_TOKEN=${BASE_TOKEN:-}
[ -x "$NEW" ] || { echo "no program at NEW=$NEW; build it first" >&2; exit 1; }
abs() { if [ -n "$1" ] && [ -e "$1" ]; then realpath "$1"; else echo "$1"; fi; }
NEW=$(abs "$NEW"); NEW_TOKEN=$(abs "$NEW_TOKEN"); BASE=$(abs "$BASE"); BASE_TOKEN=$(abs "$BASE_TOKEN")
# shellcheck source=scripts/lib/apt.sh
source scripts/lib/apt.sh
apt_install_missing valgrind time

# shellcheck source=bench/loopback_servers.sh
source bench/loopback_servers.sh
work=$(mktemp -d /tmp/quillrelay-startup.XXXXXX)
start_loopback_servers "$work"

b64() { printf '%s' "$1" | base64 -w0; }
request() {  # request PORT [FIELDS]: a password-mode request, extra JSON fields appended
  b64 "{\"server\":\"localhost\",\"port\":$1,\"oauth\":false,\"ssl\":false,\"login\":false,\"user\":\"ana@example.com\",\"pass\":\"pw\",\"oauthuuid\":\"\",\"from\":\"Ana <ana@example.com>\",\"to\":\"bob@example.net\",\"subject\":\"Informe\",\"body\":\"Hola,\\nel informe.\\n\"${2:-}}"
}
FLOOR=$work/openssl_starttls_floor
cc -O2 -Wall -Werror -o "$FLOOR" bench/openssl_starttls_floor.c -lssl -lcrypto
truncate -s 1G "$work/attachment.bin"
# Read once ahead, so the 1 GiB run reads from the page cache like the
# other runs rather than filling it: a cold first read could outlast the
# SMTP transaction's time limit on a slow disk.
cat "$work/attachment.bin" >/dev/null
printf '%%PDF-1.4\n%%bench\n' >"$work/informe.pdf"
REQ_DECODE='!!not-base64!!'
REQ_PLAIN=$(request "$PLAIN_PORT")
REQ_ATTACH=$(request "$PLAIN_PORT" ",\"files\":[\"$work/informe.pdf\"]")
REQ_1GIB=$(request "$PLAIN_PORT" ",\"files\":[\"$work/attachment.bin\"]")
REQ_TLS=$(request "$TLS_PORT")
REQ_TOKEN=$(b64 "{\"server\":\"localhost\",\"port\":$TLS_PORT,\"oauth\":true,\"oauthuuid\":\"4f1c2b7e\",\"from\":\"ana@example.com\",\"to\":\"bob@example.net\",\"subject\":\"Informe\",\"body\":\"Hola\"}")
# Neither proxy nor trust from the caller's environment; the hashed
# directory only, no bundle file.
ENV_TLS=(env -u SSL_CERT_FILE -u HTTPS_PROXY -u https_proxy -u NO_PROXY -u no_proxy
         SSL_CERT_DIR="$CERT_DIR")
ENV_TOKEN=("${ENV_TLS[@]}" HTTPS_PROXY="$PROXY_URL")
cat /etc/ssl/certs/ca-certificates.crt "$CA_FILE" >"$work/bundle.pem"
ENV_STORE_BEFORE=(env -u HTTPS_PROXY -u https_proxy -u NO_PROXY -u no_proxy
                  SSL_CERT_FILE="$work/bundle.pem" SSL_CERT_DIR="$CERT_DIR")
ENV_BUNDLE=(env -u SSL_CERT_DIR -u HTTPS_PROXY -u https_proxy -u NO_PROXY -u no_proxy
            SSL_CERT_FILE="$work/bundle.pem")
ENV_TOKEN_BUNDLE=("${ENV_BUNDLE[@]}" HTTPS_PROXY="$PROXY_URL")
BASE_ENV=()  # when set, the environment of the base build's runs

run_dir() { local d; d=$(mktemp -d "$work/run.XXXXXX"); echo "$d"; }

# instructions EXPECTED_STATUS PROGRAM ENV... -- ARG
instructions() {
  local want=$1 prog=$2; shift 2
  local envs=() d status
  while [ "$1" != -- ]; do envs+=("$1"); shift; done; shift
  d=$(run_dir)
  set +e
  (cd "$d" && "${envs[@]}" valgrind --tool=callgrind --log-file="$d/vg.log" \
      --callgrind-out-file="$d/cg.out" "$prog" "$1" >/dev/null 2>&1)
  status=$?
  set -e
  [ "$status" = "$want" ] || { echo "unexpected exit status $status of $prog" >&2; cat "$d"/*.log >&2; exit 1; }
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$d/vg.log" | tail -1
}

# rss_kib EXPECTED_STATUS PROGRAM ENV... -- ARG: the median of RSS_RUNS runs,
# since peak RSS moves by a page or two from one run to the next.
RSS_RUNS=${RSS_RUNS:-5}
rss_kib() {
  local want=$1 prog=$2; shift 2
  local envs=() d status i samples=()
  while [ "$1" != -- ]; do envs+=("$1"); shift; done; shift
  for ((i = 0; i < RSS_RUNS; i++)); do
    d=$(run_dir)
    set +e
    (cd "$d" && "${envs[@]}" /usr/bin/time -f %M -o "$d/rss" "$prog" "$1" >/dev/null 2>&1)
    status=$?
    set -e
    [ "$status" = "$want" ] || { echo "unexpected exit status $status of $prog" >&2; cat "$d"/*.log >&2 2>/dev/null; exit 1; }
    samples+=("$(cat "$d/rss")")
  done
  printf '%s\n' "${samples[@]}" | sort -n | sed -n "$(( (RSS_RUNS + 1) / 2 ))p"
}

fmt_m() { awk -v n="$1" 'BEGIN { printf "%.2f M", n / 1e6 }'; }
fmt_mib() { awk -v k="$1" 'BEGIN { printf "%.2f MiB", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# row LABEL KIND(ir|rss) STATUS NEWPROG BASEPROG ENV... -- ARG
# Leaves the new build's figure in ROW_NEW, for the comparisons at the end.
row() {
  local label=$1 kind=$2 want=$3 newp=$4 basep=$5; shift 5
  local f=instructions fmt=fmt_m
  [ "$kind" = rss ] && { f=rss_kib; fmt=fmt_mib; }
  local n b
  n=$($f "$want" "$newp" "$@")
  ROW_NEW=$n
  if [ -n "$basep" ] && [ -x "$basep" ]; then
    if ((${#BASE_ENV[@]})); then
      local args=("$@")
      b=$($f "$want" "$basep" "${BASE_ENV[@]}" -- "${args[-1]}")
    else
      b=$($f "$want" "$basep" "$@")
    fi
    printf '%-34s %14s %14s %8s\n' "$label" "$($fmt "$b")" "$($fmt "$n")" "$(ratio "$n" "$b")"
  else
    printf '%-34s %14s %14s\n' "$label" "-" "$($fmt "$n")"
  fi
}

printf '%-34s %14s %14s %8s\n' "measure" "base" "new" "new/base"
row "decode failure: instructions" ir 2 "$NEW" "$BASE" env -- "$REQ_DECODE"
row "plain delivery: instructions" ir 0 "$NEW" "$BASE" env -- "$REQ_PLAIN"
row "plain delivery: peak RSS" rss 0 "$NEW" "$BASE" env -- "$REQ_PLAIN"
row "plain, small attachment: instr." ir 0 "$NEW" "$BASE" env -- "$REQ_ATTACH"
row "plain, 1 GiB attachment: peak RSS" rss 0 "$NEW" "$BASE" env -- "$REQ_1GIB"
row "STARTTLS delivery: instructions" ir 0 "$NEW" "$BASE" "${ENV_TLS[@]}" -- "$REQ_TLS"
TLS_DIR_IR=$ROW_NEW
row "STARTTLS delivery: peak RSS" rss 0 "$NEW" "$BASE" "${ENV_TLS[@]}" -- "$REQ_TLS"
TLS_DIR_RSS=$ROW_NEW
BASE_ENV=("${ENV_STORE_BEFORE[@]}")
row "STARTTLS, system store: instr." ir 0 "$NEW" "$BASE" "${ENV_TLS[@]}" -- "$REQ_TLS"
row "STARTTLS, system store: peak RSS" rss 0 "$NEW" "$BASE" "${ENV_TLS[@]}" -- "$REQ_TLS"
BASE_ENV=()
row "OpenSSL alone, STARTTLS: instr." ir 0 "$FLOOR" "" "${ENV_TLS[@]}" -- "$TLS_PORT"
row "OpenSSL alone, STARTTLS: peak RSS" rss 0 "$FLOOR" "" "${ENV_TLS[@]}" -- "$TLS_PORT"
if [ -x "$NEW_TOKEN" ]; then
  row "token mode: instructions" ir 0 "$NEW_TOKEN" "$BASE_TOKEN" "${ENV_TOKEN[@]}" -- "$REQ_TOKEN"
  TOKEN_DIR_IR=$ROW_NEW
  row "token mode: peak RSS" rss 0 "$NEW_TOKEN" "$BASE_TOKEN" "${ENV_TOKEN[@]}" -- "$REQ_TOKEN"
  TOKEN_DIR_RSS=$ROW_NEW
fi
row "STARTTLS, bundle file: instr." ir 0 "$NEW" "$BASE" "${ENV_BUNDLE[@]}" -- "$REQ_TLS"
TLS_BUNDLE_IR=$ROW_NEW
row "STARTTLS, bundle file: peak RSS" rss 0 "$NEW" "$BASE" "${ENV_BUNDLE[@]}" -- "$REQ_TLS"
TLS_BUNDLE_RSS=$ROW_NEW
if [ -x "$NEW_TOKEN" ]; then
  row "token mode, bundle file: instr." ir 0 "$NEW_TOKEN" "$BASE_TOKEN" "${ENV_TOKEN_BUNDLE[@]}" -- "$REQ_TOKEN"
  TOKEN_BUNDLE_IR=$ROW_NEW
  row "token mode, bundle file: peak RSS" rss 0 "$NEW_TOKEN" "$BASE_TOKEN" "${ENV_TOKEN_BUNDLE[@]}" -- "$REQ_TOKEN"
  TOKEN_BUNDLE_RSS=$ROW_NEW
fi

# The bundle file against the hashed directory, both for the build
# measured: the figures of the rows above.
versus() {  # versus LABEL DIR_IR BUNDLE_IR DIR_RSS BUNDLE_RSS
  local label=$1 di=$2 bi=$3 dr=$4 br=$5
  printf '%-34s %14s %14s %8s\n' "$label: instr." "$(fmt_m "$di")" "$(fmt_m "$bi")" "$(ratio "$bi" "$di")"
  printf '%-34s %14s %14s %8s\n' "$label: peak RSS" "$(fmt_mib "$dr")" "$(fmt_mib "$br")" \
    "$(awk -v a="$br" -v b="$dr" 'BEGIN { printf "%+.2f", (a - b) / 1024 }')"
}
echo
printf '%-34s %14s %14s %8s\n' "new build" "hashed dir" "bundle file" "ratio/+MiB"
versus "STARTTLS" "$TLS_DIR_IR" "$TLS_BUNDLE_IR" "$TLS_DIR_RSS" "$TLS_BUNDLE_RSS"
if [ -x "$NEW_TOKEN" ]; then
  versus "token mode" "$TOKEN_DIR_IR" "$TOKEN_BUNDLE_IR" "$TOKEN_DIR_RSS" "$TOKEN_BUNDLE_RSS"
fi
