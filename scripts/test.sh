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

# The test binaries whose code runs threads, once more under ThreadSanitizer, in a build of their
# own: any report fails the run. Not run there: the randomized kill test, which forks a process
# that runs threads (ThreadSanitizer does not support it), and the identity routes' tests that run
# one thread only: their key derivations take minutes under ThreadSanitizer.
tsan_targets=(localstore_test pop3_client_test routes_mail_test calendar_test router_test routes_quelt_test)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDRAVENOR_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS='-fsanitize=thread -O1 -g' -DCMAKE_CXX_FLAGS='-fsanitize=thread -O1 -g' \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
cmake --build build-tsan -j "$jobs" --target "${tsan_targets[@]}"
for target in "${tsan_targets[@]}"; do
  case $target in
    # The sync tests, where the storing thread runs; the exchange deadlines of the others are
    # scaled down to fractions of a second, which ThreadSanitizer's slowdown would exceed.
    pop3_client_test) filter='Pop3Dovecot.*:Pop3Scripted.*Sync*:Pop3Scripted.*Store*-Pop3Dovecot.SyncKilledAtRandomPointsLosesAndDuplicatesNothing' ;;
    # Megabytes of feed under a CPU budget: ThreadSanitizer's slowdown would spend the budget.
    calendar_test) filter=-CalendarPeers.HostileFeedsStayWithinTheirMemoryGoals ;;
    routes_quelt_test) filter=QueltRoutes.LoginDuringADeletingSyncLosesNoMail ;;
    *) filter='*' ;;
  esac
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
    "build-tsan/tests/$target" --gtest_brief=1 "--gtest_filter=$filter"
done
bash tests/fuzz/run.sh build-fuzz
if [ -f tests/e2e/run.sh ]; then
  bash tests/e2e/run.sh build
fi
echo "all tests passed"
