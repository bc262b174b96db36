#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Runbolt need, when they
# are missing. Idempotent: with everything present it changes nothing.
#   scripts/setup.sh run    packages for `make run` (build and serve)
#   scripts/setup.sh test   also the test tools: interpreters, curl, nginx, chromium, clang
#   scripts/setup.sh bench  the test tools and the load generator
set -euo pipefail

# GoogleTest is here too: the one build folder is configured with its test targets.
build_pkgs=(g++ make cmake ninja-build pkg-config libboost1.81-dev libsqlite3-dev libssl-dev
  libfmt-dev googletest libgtest-dev libgmock-dev nodejs npm ca-certificates)
# chromium for the browser tests; the fonts make its screenshots of the Chinese interface
# readable; clang and its runtime libraries for the fuzz targets.
test_pkgs=(clang-format python3 curl bash zsh fish php-cli ruby
  nginx-light chromium fonts-wqy-microhei fonts-noto-color-emoji clang libclang-rt-14-dev)
bench_pkgs=(wrk)

pkgs=("${build_pkgs[@]}")
case "${1:-run}" in
  test) pkgs+=("${test_pkgs[@]}") ;;
  bench) pkgs+=("${test_pkgs[@]}" "${bench_pkgs[@]}") ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  # nodejs/npm may come from another source than apt (then `node` is on PATH already).
  if [ "$p" = nodejs ] && command -v node >/dev/null; then continue; fi
  if [ "$p" = npm ] && command -v npm >/dev/null; then continue; fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then sudo=(sudo); else
    echo "run as root (or install sudo) to install: ${missing[*]}" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
