#!/bin/bash
# The real program with its window drawn, beside the offscreen test driver:
# two copies of udpfiletransfer, each in a network namespace of its own with an
# X display of its own (Xvfb), driven as two users would (xdotool types the
# peer's address, clicks the send button and answers the open and save
# dialogs), send one file; then two offscreen form_driver copies send the same
# file. Both are timed the same way, from the receiver's title that tells the
# offer was accepted to the sender's completion title, so that neither the
# dialogs nor the typing count (a title reaches the X display at the copy's
# next frame, within 16 ms). CPU time is both copies' over the whole send,
# dialogs included. Prints one table.
#
#   sudo bench/drawn_windows.sh PROGRAM FORM_DRIVER [--size MIB] [--runs N]
#
# Needs root (namespaces), Xvfb, xdotool and xprop. Removes what it made.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
program=$(realpath "$1")
driver=$(realpath "$2")
shift 2
size_mib=64 runs=3
while [ $# -gt 0 ]; do
    case $1 in
    --size) size_mib=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: $0 PROGRAM FORM_DRIVER [--size MIB] [--runs N]" >&2; exit 64 ;;
    esac
done
source "$here/../tests/netns.sh"
netns_possible || { echo "SKIP: needs root and ip netns"; exit 77; }
for tool in Xvfb xdotool xprop; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

title='網際網路檔案傳送程式'
work=$(mktemp -d /tmp/drawn.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    netns_down
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
fail() {
    echo "drawn_windows: $*" >&2
    exit 1
}
guard=$((60 + size_mib * 4))

netns_up
mkdir -p "$work/received"
file=$work/drawn.bin
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$file"

displays=()
for i in 0 1; do
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display$i" >/dev/null 2>&1 &
    pids+=($!)
    for ((n = 0; n < 100; n++)); do [ -s "$work/display$i" ] && break; sleep 0.1; done
    [ -s "$work/display$i" ] || fail "Xvfb did not start"
    displays+=(":$(head -1 "$work/display$i")")
done

# on DISPLAY COMMAND...: runs an X client on that display.
on() {
    local display=$1
    shift
    DISPLAY=$display "$@"
}
# find_window DISPLAY TITLE_REGEX: waits for a window whose title matches; prints its id.
find_window() {
    local display=$1 name=$2 id end
    for ((end = SECONDS + guard; SECONDS < end; )); do
        id=$(on "$display" xdotool search --onlyvisible --name "$name" 2>/dev/null | head -1) && [ -n "$id" ] &&
            { echo "$id"; return 0; }
        sleep 0.05
    done
    return 1
}
# CPU seconds (user + sys) of a process so far.
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$1/stat"; }
# The process of a command started under ip netns exec: its only child, or itself.
real_pid() {
    local pid=$1 child
    child=$(pgrep -P "$pid" | head -1 || true)
    echo "${child:-$pid}"
}
# types TEXT into the window's focused field, replacing what it holds.
type_into() {
    local display=$1 window=$2 x=$3 y=$4 text=$5
    on "$display" xdotool mousemove --window "$window" "$x" "$y" click 1
    on "$display" xdotool key --clearmodifiers ctrl+a
    on "$display" xdotool type --delay 5 "$text"
}

# One send between two real copies. Prints "SECONDS CPU" of the send.
drawn_run() {
    rm -f "$work/received/"*
    # Each run's copies start as a new user's would: no recent hosts to offer
    # over the IP box, and nothing written to the caller's own settings.
    rm -rf "$work/config"
    start_copy() {
        local namespace=$1 display=$2 log=$3
        ip netns exec "$namespace" env DISPLAY="$display" QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME="$work/config/$namespace" \
            "$program" >"$log" 2>&1 &
        pids+=($!)
        echo $!
    }
    local receiver sender rwin swin
    receiver=$(start_copy "$NETNS_B" "${displays[1]}" "$work/receiver.log")
    sender=$(start_copy "$NETNS_A" "${displays[0]}" "$work/sender.log")
    rwin=$(find_window "${displays[1]}" "^$title\$") || fail "the receiving window did not show"
    swin=$(find_window "${displays[0]}" "^$title\$") || fail "the sending window did not show"
    # Each copy's IP box holds the other's address; its field is at (110, 10), 151 x 23.
    type_into "${displays[1]}" "$rwin" 185 21 "$NETNS_ADDR_A"
    type_into "${displays[0]}" "$swin" 185 21 "$NETNS_ADDR_B"

    # Each copy's titles, each with the time it came.
    on "${displays[0]}" xprop -spy -id "$swin" _NET_WM_NAME 2>/dev/null |
        while IFS= read -r line; do echo "$EPOCHREALTIME $line"; done >"$work/titles" &
    local spy=$!
    pids+=($spy)
    on "${displays[1]}" xprop -spy -id "$rwin" _NET_WM_NAME 2>/dev/null |
        while IFS= read -r line; do echo "$EPOCHREALTIME $line"; done >"$work/receiver_titles" &
    local receiver_spy=$!
    pids+=($receiver_spy)
    local rpid spid cpu_before
    rpid=$(real_pid "$receiver")
    spid=$(real_pid "$sender")
    cpu_before=$(awk -v a="$(cpu_of "$rpid")" -v b="$(cpu_of "$spid")" 'BEGIN { print a + b }')

    # The send button at (110, 40), 94 x 31; the open dialog's name field has the focus.
    on "${displays[0]}" xdotool mousemove --window "$swin" 157 55 click 1
    local open save
    open=$(find_window "${displays[0]}" '請選擇傳送的檔案') || fail "no open dialog"
    on "${displays[0]}" xdotool windowfocus --sync "$open" type --delay 5 "$file"
    on "${displays[0]}" xdotool key Return
    save=$(find_window "${displays[1]}" '請選擇接收檔案存檔位置') || fail "no save dialog"
    on "${displays[1]}" xdotool windowfocus --sync "$save" key --clearmodifiers ctrl+a type --delay 5 \
        "$work/received/drawn.bin"
    on "${displays[1]}" xdotool key Return

    local end
    for ((end = SECONDS + guard; SECONDS < end; )); do
        grep -q '傳送完成\|傳送失敗' "$work/titles" && break
        sleep 0.1
    done
    grep -q '傳送完成' "$work/titles" || fail "the send did not complete"
    local cpu_after
    cpu_after=$(awk -v a="$(cpu_of "$rpid")" -v b="$(cpu_of "$spid")" 'BEGIN { print a + b }')
    kill "$sender" "$receiver" "$spy" "$receiver_spy" 2>/dev/null || true
    wait "$sender" "$receiver" 2>/dev/null || true
    cmp -s "$file" "$work/received/drawn.bin" || fail "the drawn copy differs"
    local first
    first=$(awk '/"接收檔案:/ { print $1; exit }' "$work/receiver_titles")
    awk -v cpu="$(calc "$cpu_after - $cpu_before")" -v first="$first" '
        /"傳送完成/ { last = $1 }
        END { printf "%.3f %s\n", last - first, cpu }' "$work/titles"
}

# The same send between two offscreen drivers, timed on their own titles.
driver_run() {
    rm -f "$work/received/"*
    ip netns exec "$NETNS_B" "$driver" --classic --peer "$NETNS_ADDR_A" --save-dir "$work/received" --receives 1 \
        --quiet-progress --timeout "$guard" >"$work/dreceiver.log" 2>&1 &
    local receiver=$!
    wait_for_line "$work/dreceiver.log" '^READY' 30 >/dev/null || fail "the receiving driver did not start"
    ip netns exec "$NETNS_A" "$driver" --classic --peer "$NETNS_ADDR_B" --send "$file" --quiet-progress --timeout "$guard" \
        >"$work/dsender.log" 2>&1 || fail "the driver's send failed"
    wait "$receiver" || fail "the receiving driver failed"
    cmp -s "$file" "$work/received/drawn.bin" || fail "the driver's copy differs"
    local cpu
    cpu=$(awk '$1 == "USAGE" && !seen[FILENAME]++ { base += $2 + $3 } $1 == "RUSAGE" { total += $2 + $3 }
             END { printf "%.3f", total - base }' "$work/dsender.log" "$work/dreceiver.log")
    local first
    first=$(awk '$1 == "AT" && $3 ~ /^接收檔案:/ { print $2; exit }' "$work/dreceiver.log")
    awk -v cpu="$cpu" -v first="$first" '$1 == "AT" && $3 ~ /^傳送完成/ { last = $2 }
        END { printf "%.3f %s\n", last - first, cpu }' "$work/dsender.log"
}
calc() { awk "BEGIN { printf \"%.4f\", $1 }"; }

: >"$work/figures"
for ((run = 1; run <= runs; run++)); do
    echo "drawn_windows: run $run of $runs" >&2
    read -r seconds cpu < <(drawn_run)
    echo "drawn $seconds $cpu" >>"$work/figures"
    read -r seconds cpu < <(driver_run)
    echo "offscreen $seconds $cpu" >>"$work/figures"
done
awk -v size="$size_mib" -v runs="$runs" '
function median(list, count,   i, j, t) {
    for (i = 2; i <= count; i++) for (j = i; j > 1 && list[j - 1] > list[j]; j--) { t = list[j]; list[j] = list[j - 1]; list[j - 1] = t }
    return count % 2 ? list[(count + 1) / 2] : (list[count / 2] + list[count / 2 + 1]) / 2
}
{ n[$1]++; rate[$1, n[$1]] = size / $2; cpu[$1, n[$1]] = $3 / size }
END {
    printf "| %s MiB, %d runs, offer accepted to send complete | MiB/s (median) | CPU s per MiB, both copies (median) |\n", size, runs
    print "|---|---:|---:|"
    for (kind in n) {
        for (i = 1; i <= n[kind]; i++) { r[i] = rate[kind, i]; c[i] = cpu[kind, i] }
        rm[kind] = median(r, n[kind]); cm[kind] = median(c, n[kind])
    }
    printf "| real program, windows drawn on two Xvfb displays | %.1f | %.4f |\n", rm["drawn"], cm["drawn"]
    printf "| form_driver, offscreen | %.1f | %.4f |\n", rm["offscreen"], cm["offscreen"]
    printf "| drawn/offscreen | %.2f | %.2f |\n", rm["drawn"] / rm["offscreen"], cm["drawn"] / cm["offscreen"]
}' "$work/figures"
