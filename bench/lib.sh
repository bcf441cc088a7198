# Helpers shared by the benchmark scripts (run.sh, fast_run.sh, sets_run.sh,
# small_run.sh, tls_run.sh, tls_goals.sh). Source this
# file after tests/netns.sh. bench_begin makes the scratch folder $work and
# the clean-up that removes, on any exit (Ctrl-C and the time limit
# included), the processes started with `start`, the two hosts, whatever the
# script's own clean-up steps remove, and $work.

# The name the messages start with.
bench_name=${bench_name:-bench}

# Installs the Debian packages among the arguments that are missing.
bench_install() {
    local package missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    # A package's own service is not wanted: the benchmark starts its servers itself.
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
}

# Builds the targets named in the project's build-bench/ (RelWithDebInfo).
bench_build() {
    cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$root/build-bench" -j"$(nproc)" --target "$@" >/dev/null
}

# Functions that the clean-up calls, in order, before the hosts go.
bench_cleanups=()
pids=()
watchdog=""

bench_cleanup() {
    local pid step
    trap - EXIT INT TERM
    # Every step is taken whatever the one before it met (the watchdog that
    # fired is gone, a process has ended already).
    set +e
    [ -n "$watchdog" ] && kill "$watchdog" 2>/dev/null
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for step in "${bench_cleanups[@]}"; do "$step"; done
    netns_down
    rm -rf "$work"
}

# Makes $work (in /tmp, or in FOLDER) and the clean-up, and stops the script
# (SIGTERM) after TIME_LIMIT seconds: bench_begin TIME_LIMIT [FOLDER]
bench_begin() {
    local time_limit=$1
    work=$(mktemp -d "${2:-/tmp}/$bench_name.XXXXXX")
    chmod 755 "$work"
    trap bench_cleanup EXIT
    trap 'echo "$bench_name: interrupted" >&2; exit 130' INT
    trap 'echo "$bench_name: stopped (time limit of '"$time_limit"' s or SIGTERM)" >&2; exit 124' TERM
    # The watchdog takes its sleep along when it is stopped, and holds none of
    # the script's output open (a test runner waits for that to close).
    (
        trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
        sleep "$time_limit" &
        sleeper=$!
        wait "$sleeper" && kill -TERM $$
    ) >/dev/null 2>&1 &
    watchdog=$!
}

# The start of a benchmark of the command line against tcp_pair
# (sets_run.sh, small_run.sh): exit code 77 without root, both built in
# build-bench/ unless $cli and $pair name them, the Debian packages among
# the arguments installed, $work and the clean-up, and the two hosts.
#   bench_cli_pair_begin TIME_LIMIT [PACKAGE...]
bench_cli_pair_begin() {
    netns_possible || { echo "SKIP: the benchmark needs root and ip netns"; exit 77; }
    if [ -z "$cli" ] || [ -z "$pair" ]; then
        bench_build udpfiletransfer-cli tcp_pair
        cli=${cli:-$root/build-bench/cli/udpfiletransfer-cli}
        pair=${pair:-$root/build-bench/bench/tcp_pair}
    fi
    bench_install "${@:2}"
    bench_begin "$1"
    netns_up
}

fail() {
    echo "$bench_name: $*" >&2
    exit 1
}

# Starts a command in the background and remembers it for the clean-up.
start() {
    "$@" &
    pids+=($!)
}

# Wall-clock seconds, for a stretch's start and end.
now() { date +%s.%N; }

# The trees the set benchmarks send, under FOLDER: one/ (a file of 4 KiB),
# small/ (1,000 files of 4 KiB) and mixed/ (a 64 MiB file, 10 of 1 MiB, 100
# of 16 KiB in two nested folders and 200 of 100 bytes, 311 files in all).
bench_make_trees() {
    local folder=$1 i
    mkdir -p "$folder/one" "$folder/small" "$folder/mixed/big" "$folder/mixed/medium" "$folder/mixed/small/a" \
        "$folder/mixed/small/b" "$folder/mixed/tiny"
    head -c 4096 /dev/urandom >"$folder/one/f.bin"
    for ((i = 0; i < 1000; i++)); do head -c 4096 /dev/urandom >"$folder/small/$(printf 'f%04d.bin' "$i")"; done
    head -c $((64 * 1024 * 1024)) /dev/urandom >"$folder/mixed/big/video.bin"
    for ((i = 0; i < 10; i++)); do head -c $((1024 * 1024)) /dev/urandom >"$folder/mixed/medium/m$i.bin"; done
    for ((i = 0; i < 100; i++)); do
        head -c 16384 /dev/urandom >"$folder/mixed/small/$([ $((i % 2)) = 0 ] && echo a || echo b)/s$i.bin"
    done
    for ((i = 0; i < 200; i++)); do head -c 100 /dev/urandom >"$folder/mixed/tiny/t$i.txt"; done
}

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# "MEDIAN (MIN-MAX)" of the numbers in VALUES, one a line or apart by spaces.
summary() {
    local values
    values=$(tr ' ' '\n' <<<"$1" | grep .)
    printf '%s (%s-%s)' "$(median <<<"$values")" "$(sort -g <<<"$values" | head -1)" "$(sort -g <<<"$values" | tail -1)"
}

# The Nth field of the last line of LOG that starts with WORD.
field() { awk -v word="$2" -v n="$3" '$1 == word { value = $n } END { print value }' "$1"; }
# CPU seconds (user + sys) of a copy's transfer: its final RUSAGE less its USAGE at READY.
transfer_cpu() {
    awk '$1 == "USAGE" && !base { base = $2 + $3 } $1 == "RUSAGE" { total = $2 + $3 }
         END { printf "%.3f", total - base }' "$1"
}
# CPU seconds (user + sys) of a whole process, from its RUSAGE line.
total_cpu() { awk '$1 == "RUSAGE" { print $2 + $3 }' "$1"; }
# Peak resident memory in MiB, from the RUSAGE line of LOG.
peak_rss() { mib "$(field "$1" RUSAGE 4)"; }
record() { echo "$1 $2" >>"$work/figures"; }
mib() { awk -v kib="$1" 'BEGIN { printf "%.1f", kib / 1024 }'; }
calc() { awk "BEGIN { printf \"%.4f\", $1 }"; }

# Two X displays, when Xvfb is installed: each writes the number it chose.
# Sets displays to their names.
displays=()
xvfb_start() {
    command -v Xvfb >/dev/null || return 0
    local i number
    for i in 0 1; do
        start Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display$i" >/dev/null 2>&1
        for ((number = 0; number < 100; number++)); do [ -s "$work/display$i" ] && break; sleep 0.1; done
        [ -s "$work/display$i" ] || fail "Xvfb did not start"
        displays+=(":$(head -1 "$work/display$i")")
    done
}

# awk functions for a table of figures, one "KEY VALUE" a line: add(key,
# value) keeps a value, median(key) sorts a key's values and gives their
# median, v[key, 1] and v[key, n[key]] are then the least and the most.
bench_awk_figures='
function add(key, value) { n[key]++; v[key, n[key]] = value }
function sort(key,   i, j, t) {
    for (i = 2; i <= n[key]; i++)
        for (j = i; j > 1 && v[key, j - 1] > v[key, j]; j--) { t = v[key, j]; v[key, j] = v[key, j - 1]; v[key, j - 1] = t }
}
function median(key,   m) {
    sort(key)
    m = n[key]
    return m % 2 ? v[key, (m + 1) / 2] : (v[key, m / 2] + v[key, m / 2 + 1]) / 2
}
'
