#!/bin/bash
# Installs what is missing, builds everything and runs every test.
# Tests that make network namespaces need root; without it they are skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh --test
# Every C++ file as .clang-format lays it out.
tools/check-format.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
(cd build && ctest --output-on-failure -j"$(nproc)")

# The same suite again under AddressSanitizer and UndefinedBehaviorSanitizer:
# any report ends the process with an error, so the test that met it fails.
# The options are exported for the build too, because test discovery runs the
# test programs. Leaks inside third-party libraries are suppressed (tests/lsan.supp).
(
    export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
    export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
    cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON
    cmake --build build-asan -j"$(nproc)"
    # The benchmark's smoke run measures nothing the sanitizers look at.
    cd build-asan && ctest --output-on-failure -j"$(nproc)" -LE bench
)

# Each fuzz target for a minute, from the committed seeds (fuzz/run.sh).
fuzz/run.sh 60
