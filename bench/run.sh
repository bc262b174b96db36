#!/usr/bin/env bash
# Side-by-side figures for Runbolt: raw reads and /health against nginx serving the same bytes,
# creates against a bare SQLite insert loop, reads with creates alongside, and memory idle and
# with 10,000 keep-alive connections. Prints a table and writes bench/RESULTS.md.
#
#   bench/run.sh                                   # about 6 minutes with the defaults
#   DURATION=2 ROUNDS=3 bench/run.sh               # a quick look
#   RUNBOLT_BIN=build-x/backend/runbolt bench/run.sh
#
# Knobs (environment): DURATION (seconds per measurement, 5), ROUNDS (5), THREADS (wrk threads,
# 1), CONNECTIONS (32), CREATE_CONNECTIONS (8), IDLE_CONNECTIONS (10000), SLOW_CONNECTIONS (5000),
# SLOW_SECONDS (75), RESULTS (output file).
# Needs: wrk, nginx, python3, a C compiler and the SQLite headers (Debian: wrk nginx-light or
# nginx, python3, gcc, libsqlite3-dev), setpriv (util-linux) when run as root, and a hard
# descriptor limit above IDLE_CONNECTIONS + 100. Not part of the tests.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(dirname "$HERE")
export RUNBOLT_BIN=${RUNBOLT_BIN:-$ROOT/build/backend/runbolt}
export NGINX=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}

missing=()
for tool in wrk python3 cc; do command -v "$tool" >/dev/null || missing+=("$tool"); done
[[ -x $NGINX ]] || missing+=(nginx)
[[ $(id -u) != 0 ]] || command -v setpriv >/dev/null || missing+=(setpriv)
if ((${#missing[@]})); then
  echo "bench/run.sh: missing ${missing[*]} (apt-get install wrk nginx python3 gcc libsqlite3-dev)" >&2
  exit 1
fi
[[ -x $RUNBOLT_BIN ]] || {
  echo "bench/run.sh: no server at $RUNBOLT_BIN (cmake --build build --target runbolt)" >&2
  exit 1
}
need=$((${IDLE_CONNECTIONS:-10000} + 100))
if (($(ulimit -Hn) < need)); then
  echo "bench/run.sh: the hard descriptor limit $(ulimit -Hn) is below $need" >&2
  exit 1
fi
ulimit -Sn "$(ulimit -Hn)"

BUILD=$(mktemp -d)
trap 'rm -rf "$BUILD"' EXIT
cc -O2 -Wall -Wextra -o "$BUILD/sqlite_loop" "$HERE/sqlite_loop.c" -lsqlite3
SQLITE_LOOP=$BUILD/sqlite_loop python3 "$HERE/sidebyside.py"

# Last phase: slow clients trickling header lines while /health is timed from another address.
# It runs past the 60 s header deadline, so every slow connection is closed and dialled again.
echo "Slow clients: ${SLOW_CONNECTIONS:-5000} trickling connections, ${SLOW_SECONDS:-75} s" >&2
# Its section goes in front of "## Analysis", replacing the one of an earlier run.
python3 "$HERE/slowclients.py" "${SLOW_CONNECTIONS:-5000}" "${SLOW_SECONDS:-75}" \
  >"$BUILD/slow.md"
cat "$BUILD/slow.md"
python3 - "${RESULTS:-$HERE/RESULTS.md}" "$BUILD/slow.md" <<'PY'
import re, sys
path, section = sys.argv[1], open(sys.argv[2]).read().strip() + "\n\n"
text = re.sub(r"\n## Slow clients\n.*?(?=\n## |\Z)", "", open(path).read(), flags=re.S)
i = text.find("\n## Analysis")
text = text.rstrip("\n") + "\n\n" + section if i < 0 else text[:i + 1] + section + text[i + 1:]
open(path, "w").write(text.rstrip("\n") + "\n")
PY
