#!/usr/bin/env bash
# Set-up, build and every test: the project's one test command (CI runs exactly this).
#   1. installs the Debian packages (scripts/setup.sh),
#   2. builds everything with AddressSanitizer + UndefinedBehaviorSanitizer and runs every test,
#   3. builds with ThreadSanitizer and runs the tests labelled "concurrency".
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# ccache keyed on paths relative to the checkout, so a build in another clone reuses the objects.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=5G

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cmake --preset asan >/dev/null
cmake --build --preset asan
# Most of the end-to-end time is waiting (leases, back-offs, watches), so the suite runs one test per
# core, at least two and at most four (each end-to-end test runs several sanitized processes).
jobs=$(nproc)
if [ "$jobs" -lt 2 ]; then jobs=2; elif [ "$jobs" -gt 4 ]; then jobs=4; fi
ctest --preset asan -j "$jobs"

if [ "${KL_SKIP_TSAN:-0}" != "1" ]; then
  # TSAN_OPTIONS (suppressions included) come with the test preset.
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan
  ctest --preset tsan
fi
