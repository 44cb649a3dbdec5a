#!/usr/bin/env bash
# Installs what the build and the tests need, builds everything and runs every test:
# unit tests, tests against real peers started on loopback, and the end-to-end tests of the window.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 900
bash tests/fuzz/run.sh build-fuzz
if [ -f tests/e2e/run.sh ]; then
  bash tests/e2e/run.sh build
fi
echo "all tests passed"
