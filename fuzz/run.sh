#!/bin/bash
# Builds the libFuzzer targets with clang and runs them side by side for a
# bounded time, from the committed seeds (fuzz/corpus/TARGET) and what earlier
# runs in this checkout found (build-fuzz/corpus/TARGET); each logs to
# build-fuzz/TARGET.log.
#   fuzz/run.sh [SECONDS] [TARGET...]    each target for SECONDS (default 60)
#   fuzz/run.sh --coverage [TARGET...]   line coverage of transfer/ by the corpus
# A crash, a sanitizer report or a broken invariant in any target fails the
# run, which names the targets that failed; the input that caused it is kept
# in build-fuzz/artifacts/TARGET/ and can be replayed with build-fuzz/TARGET
# FILE.
set -euo pipefail
cd "$(dirname "$0")/.."
repository=$PWD

coverage=false
seconds=60
if [ "${1:-}" = "--coverage" ]; then
    coverage=true
    shift
elif [[ "${1:-}" =~ ^[0-9]+$ ]]; then
    seconds=$1
    shift
fi
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(receiving_side_fuzzer wire_fuzzer fast_wire_fuzzer fast_receiver_fuzzer fast_sender_fuzzer code_opening_fuzzer discovery_wire_fuzzer)

# The largest input per target: a receiving-side input holds many datagrams,
# a fast-mode stream room for a path of the longest size and a few frames, a
# fast-mode session's records those and pieces of a file besides.
declare -A max_len=([receiving_side_fuzzer]=16384 [wire_fuzzer]=4096 [fast_wire_fuzzer]=16384 [fast_receiver_fuzzer]=32768 [fast_sender_fuzzer]=32768 [code_opening_fuzzer]=8192 [discovery_wire_fuzzer]=256)

build() {
    local dir=$1
    shift
    cmake -S fuzz -B "$dir" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}" >/dev/null
}

if $coverage; then
    command -v llvm-cov-14 >/dev/null || { echo "the coverage report needs llvm-cov-14 (apt-get install llvm-14)"; exit 1; }
    dir=build-fuzz-coverage
    build "$dir" -DFUZZ_COVERAGE=ON
    for target in "${targets[@]}"; do
        mkdir -p "build-fuzz/corpus/$target"
        rm -f "$dir/$target".*.profraw
        LLVM_PROFILE_FILE="$dir/$target.%p.profraw" "$dir/$target" -runs=0 \
            "build-fuzz/corpus/$target" "fuzz/corpus/$target" >/dev/null 2>&1
        llvm-profdata-14 merge -sparse "$dir/$target".*.profraw -o "$dir/$target.profdata"
        echo "== $target: corpus coverage of transfer/"
        llvm-cov-14 report "$dir/$target" -instr-profile="$dir/$target.profdata" \
            "$repository"/transfer/*.cpp "$repository"/transfer/fast/*.cpp "$repository"/transfer/discovery/*.cpp
    done
    exit 0
fi

dir=build-fuzz
build "$dir"
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Reports name functions and lines where the symbolizer is installed (llvm-14).
[ -x /usr/lib/llvm-14/bin/llvm-symbolizer ] && export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
# The targets' scratch folders, out of the way of others.
export TMPDIR=$repository/$dir/tmp
mkdir -p "$TMPDIR"
# The targets run side by side, each for SECONDS and with a log of its own;
# then each one's figures, or what broke it, in the order given.
declare -A pids
stop() {
    kill "${pids[@]}" 2>/dev/null || true
    wait || true
    exit 130
}
trap stop INT TERM
for target in "${targets[@]}"; do
    corpus=$dir/corpus/$target
    artifacts=$dir/artifacts/$target
    mkdir -p "$corpus" "$artifacts"
    "$dir/$target" -max_total_time="$seconds" -max_len="${max_len[$target]:-4096}" -timeout=10 \
        -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "fuzz/corpus/$target" >"$dir/$target.log" 2>&1 &
    pids[$target]=$!
done
echo "== ${targets[*]}: ${seconds}s each, side by side"
failed=()
for target in "${targets[@]}"; do
    log=$dir/$target.log
    artifacts=$dir/artifacts/$target
    if wait "${pids[$target]}"; then
        echo "== $target"
        grep -E '^#[0-9]+[[:space:]]+DONE|^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' "$log"
    else
        echo "FAIL: $target (log: $log)"
        grep -E -A40 'INVARIANT VIOLATED|ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer)|runtime error' "$log" | head -80 || true
        ls "$artifacts" || true
        failed+=("$target")
    fi
done
trap - INT TERM
rm -rf "$TMPDIR"
if [ ${#failed[@]} -gt 0 ]; then
    echo "FAILED: ${failed[*]}"
    exit 1
fi
