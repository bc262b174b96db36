#!/usr/bin/env bash
# Requests per second for the embedded front end: GET / (the index page) and GET of the largest
# file under /assets/ (the application script, about 170 KB), against the real server.
#
#   bench/static.sh                      # uses build/backend/runbolt
#   RUNBOLT_BIN=build-x/backend/runbolt DURATION=10 CONNECTIONS=64 bench/static.sh
#
# Uses wrk when installed (apt-get install wrk), else (or with BENCH_TOOL=python) a small Python
# keep-alive client. Also
# prints the server's CPU time per request, which compares better than requests per second on
# a machine whose cores are shared with the load generator. Not part of the tests.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${RUNBOLT_BIN:-$ROOT/build/backend/runbolt}
DURATION=${DURATION:-5}
CONNECTIONS=${CONNECTIONS:-32}
THREADS=${THREADS:-1}
TOOL=${BENCH_TOOL:-$(command -v wrk >/dev/null && echo wrk || echo python)}

[[ -x $BIN ]] || { echo "no server executable at $BIN (set RUNBOLT_BIN)" >&2; exit 1; }

TMP=$(mktemp -d)
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
PORT=$PORT DB_PATH=$TMP/bench.db "$BIN" 2>"$TMP/server.log" >/dev/null &
SERVER=$!
trap 'kill $SERVER 2>/dev/null; wait $SERVER 2>/dev/null; rm -rf "$TMP"' EXIT

for _ in $(seq 100); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $PORT), 0.2)" 2>/dev/null && break
  sleep 0.1
done

BASE=http://127.0.0.1:$PORT
INDEX=$(python3 - "$BASE" <<'PY'
import sys, urllib.request, urllib.error
try:
    print(len(urllib.request.urlopen(sys.argv[1] + "/").read()))
except urllib.error.HTTPError as e:
    print("none")
PY
)
[[ $INDEX != none ]] || { echo "the executable carries no front end (no index.html in dist)" >&2; exit 1; }
ASSET=$(python3 - "$BASE" <<'PY'
import re, sys, urllib.request
base = sys.argv[1]
index = urllib.request.urlopen(base + "/").read().decode()
best = None
for path in set(re.findall(r'(/assets/[^"\s>]+)', index)):
    size = len(urllib.request.urlopen(base + path).read())
    if best is None or size > best[1]:
        best = (path, size)
print("%s %d" % best if best else "")
PY
)
[[ -n $ASSET ]] || { echo "the index page names no /assets/ file" >&2; exit 1; }
read -r ASSET_PATH ASSET_SIZE <<<"$ASSET"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$SERVER/stat"; }
TICK=$(getconf CLK_TCK)

# run <path>: prints "<requests> <seconds>" on the last line.
run_wrk() {
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency "$BASE$1" |
    tee "$TMP/wrk.out" >&2
  awk '/requests in/ {n=$1} /^Requests\/sec/ {r=$2} END {printf "%d %.3f\n", n, n / r}' "$TMP/wrk.out"
}

run_python() {
  python3 - "$PORT" "$1" "$DURATION" "$CONNECTIONS" <<'PY'
import http.client, sys, threading, time
port, path, duration, conns = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
conns = min(conns, 8)  # the client, not the server, is the limit here
counts = [0] * conns
stop = time.monotonic() + duration
def worker(i):
    c = http.client.HTTPConnection("127.0.0.1", port)
    while time.monotonic() < stop:
        c.request("GET", path)
        r = c.getresponse()
        r.read()
        counts[i] += 1
start = time.monotonic()
threads = [threading.Thread(target=worker, args=(i,)) for i in range(conns)]
for t in threads: t.start()
for t in threads: t.join()
print(sum(counts), "%.3f" % (time.monotonic() - start))
PY
}

measure() {
  local label=$1 path=$2 before after result n secs
  before=$(cpu_ticks)
  if [[ $TOOL == wrk ]]; then result=$(run_wrk "$path"); else result=$(run_python "$path"); fi
  after=$(cpu_ticks)
  read -r n secs <<<"$(tail -n1 <<<"$result")"
  python3 - "$label" "$n" "$secs" "$before" "$after" "$TICK" <<'PY'
import sys
label, n, secs, before, after, tick = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
cpu = (after - before) / tick
print("%-44s %9.0f req/s  %8d requests in %.1fs  server CPU %.1f us/request"
      % (label, n / secs, n, secs, cpu / n * 1e6 if n else 0))
PY
}

if [[ $TOOL == wrk ]]; then
  LOAD="wrk -t$THREADS -c$CONNECTIONS -d${DURATION}s"
else
  LOAD="python http.client, $((CONNECTIONS < 8 ? CONNECTIONS : 8)) connections, ${DURATION}s"
fi
echo "server: $BIN"
echo "load:   $LOAD on $(nproc) cores"
{
  measure "GET / ($INDEX bytes)" /
  measure "GET $ASSET_PATH ($ASSET_SIZE bytes)" "$ASSET_PATH"
} 2>/dev/null
