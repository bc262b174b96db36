#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) in build-fuzz and runs each one on a copy of
# its committed corpus. Usage: scripts/fuzz.sh [RUNS]   (or FUZZ_RUNS=N; default: a short run)
# FUZZ_TARGETS="create router" runs only those targets.
# Exits non-zero when a target reports a finding; the input that caused it is left in
# build-fuzz/findings/<target>/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
runs=${1:-${FUZZ_RUNS:-40000}}
targets=(${FUZZ_TARGETS:-create query range clientaddr router parser})

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DRUNBOLT_FUZZ=ON -DRUNBOLT_TESTS=OFF -DRUNBOLT_EMBED_ASSETS=OFF >/dev/null
cmake --build "$build" --target fuzz_targets -j2

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_leaks=1

status=0
for t in "${targets[@]}"; do
  # Work on copies: new inputs never land in the committed corpus.
  work="$build/corpus/$t"
  findings="$build/findings/$t"
  rm -rf "$work"
  mkdir -p "$work" "$findings"
  cp "$root/backend/fuzz/corpus/$t/"* "$work/"
  # The create body reaches its content limit (16384 characters) only beyond 16 KiB.
  max_len=4096
  [[ $t == create ]] && max_len=20000
  args=(-runs="$runs" -max_len=$max_len -artifact_prefix="$findings/" -print_final_stats=1)
  dict="$root/backend/fuzz/$t.dict"
  [[ -f $dict ]] && args+=(-dict="$dict")
  echo "== $t: $runs runs"
  if ! "$build/backend/fuzz/${t}_fuzz" "${args[@]}" "$work" >"$build/$t.log" 2>&1; then
    echo "!! $t: finding, see $build/$t.log and $findings/"
    tail -n 40 "$build/$t.log"
    status=1
    continue
  fi
  grep -E "DONE|^Done" "$build/$t.log"
done
exit $status
