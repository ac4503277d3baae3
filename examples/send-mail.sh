#!/bin/sh
# Sends one message through quillrelay in password mode and acts on the
# outcome: exit status 0 means the server took the message; on any other
# status the reason is the line this run added to quillrelay.log.
#
# Usage: send-mail.sh SERVER PORT FROM TO SUBJECT BODY-FILE [ATTACHMENT...]
#
# Environment:
#   QUILLRELAY_PASSWORD  the SMTP password (required; never put it in a file)
#   QUILLRELAY_USER      the SMTP user name (default: FROM)
#   QUILLRELAY_LOGIN     "true" (default) to authenticate with AUTH LOGIN,
#                        "false" for a server that takes mail without it
#   QUILLRELAY_SSL       "true" for TLS from the first byte (port 465),
#                        "false" (default) for STARTTLS when offered
#   QUILLRELAY           the program (default: quillrelay on PATH)
#   QUILLRELAY_WORKDIR   where the run log lives (default: current directory)
set -eu

if [ "$#" -lt 6 ]; then
  echo "usage: $0 SERVER PORT FROM TO SUBJECT BODY-FILE [ATTACHMENT...]" >&2
  exit 64
fi
server=$1 port=$2 from=$3 to=$4 subject=$5 body_file=$6
shift 6
: "${QUILLRELAY_PASSWORD:?set QUILLRELAY_PASSWORD to the SMTP password}"
program=${QUILLRELAY:-quillrelay}
workdir=${QUILLRELAY_WORKDIR:-.}

# A JSON string for $1: backslash, double quote, tab, CR and LF escaped;
# other control characters dropped (GNU sed -z sees the text as one line).
json_string() {
  printf '"'
  printf '%s' "$1" | tr -d '\001-\010\013\014\016-\037' |
    sed -z 's/\\/\\\\/g; s/"/\\"/g; s/\t/\\t/g; s/\r/\\r/g; s/\n/\\n/g'
  printf '"'
}

json_bool() {
  case $1 in
    true|false) printf '%s' "$1" ;;
    *) echo "expected true or false, got '$1'" >&2; exit 64 ;;
  esac
}

case $port in
  ''|0*|*[!0-9]*) echo "PORT must be a number from 1, got '$port'" >&2; exit 64 ;;
esac
ssl=$(json_bool "${QUILLRELAY_SSL:-false}")
login=$(json_bool "${QUILLRELAY_LOGIN:-true}")

# Keep the body's trailing line breaks, which $(...) would strip.
body=$(cat "$body_file"; printf x)
body=${body%x}

files=
for path in "$@"; do
  # quillrelay runs in the work directory: name files from the root.
  case $path in /*) ;; *) path=$PWD/$path ;; esac
  files="$files${files:+, }$(json_string "$path")"
done

request=$(printf '{"server": %s, "port": %s, "oauth": false, "ssl": %s, "login": %s,
 "user": %s, "pass": %s, "from": %s, "to": %s, "subject": %s, "body": %s,
 "files": [%s]}' \
  "$(json_string "$server")" "$port" "$ssl" "$login" \
  "$(json_string "${QUILLRELAY_USER:-$from}")" "$(json_string "$QUILLRELAY_PASSWORD")" \
  "$(json_string "$from")" "$(json_string "$to")" "$(json_string "$subject")" \
  "$(json_string "$body")" "$files")
argument=$(printf '%s' "$request" | base64 -w0)
unset request

# What the run log holds now, so that the line this run adds can be told
# from older ones.
log=$workdir/quillrelay.log
before=0
if [ -f "$log" ]; then before=$(wc -c <"$log"); fi
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT

status=0
output=$(cd "$workdir" && "$program" "$argument" 2>"$errors") || status=$?

case $status in
  0)
    echo "sent: $output"
    ;;
  2)
    added=$(tail -c +"$((before + 1))" "$log" 2>/dev/null || true)
    if [ -n "$added" ]; then
      echo "not sent: $added" >&2
    else
      # The run log itself could not be prepared; the reason is on stderr.
      echo "not sent: $(cat "$errors")" >&2
    fi
    exit 1
    ;;
  *)
    echo "not sent: $program ended with status $status: $(cat "$errors")" >&2
    exit 1
    ;;
esac
