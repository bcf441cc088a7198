#!/bin/bash
# The command line as scripts and terminals expect it: --version, --help in
# the locale's language and true to the man page, -q that prints nothing but
# failures, progress on standard error only (so that standard output pipes
# clean), --progress where it is no terminal, receive into the current
# folder, --json progress events at most four a second, and a full disk's
# messages on terminals, each a line of its own after the live line.
#   cli_conventions_test.sh CLI VERSION MAN_PAGE
set -euo pipefail
cli=$(realpath "$1")
version=$2
man_page=$(realpath "$3")
here=$(dirname "$(realpath "$0")")
source "$here/netns.sh"

for tool in script python3; do
    command -v "$tool" >/dev/null || { echo "SKIP: needs $tool"; exit 77; }
done
netns_test_begin
logs=$work/logs
mkdir -p "$logs" "$work/a" "$work/in"

# --- --version and --help, with no network at all ---------------------------------
"$cli" --version >"$logs/version.out" 2>"$logs/version.err" || fail "--version exited $?"
[ "$(cat "$logs/version.out")" = "udpfiletransfer-cli $version" ] && [ ! -s "$logs/version.err" ] ||
    fail "--version: $(cat "$logs/version.out" "$logs/version.err")"
echo "ok: --version prints the project's version"

while IFS='|' read -r what environment first; do
    env -u LANGUAGE -u LC_ALL -u LC_MESSAGES -u LANG $environment "$cli" --help >"$logs/help.out" ||
        fail "--help with $what exited $?"
    [ "$(head -1 "$logs/help.out")" = "$first" ] || fail "--help with $what: $(head -3 "$logs/help.out")"
done <<CASES
a Taiwanese locale|LANG=zh_TW.UTF-8|用法:
LANGUAGE under C.UTF-8|LANG=C.UTF-8 LANGUAGE=zh_TW:zh|用法:
an English locale|LANG=en_US.UTF-8|Usage:
nothing set||Usage:
a script's LC_ALL=C|LANG=zh_TW.UTF-8 LANGUAGE=zh_TW LC_ALL=C|Usage:
CASES
# Both languages and the man page name the same options.
help_options() { env -u LANGUAGE -u LC_ALL LANG="$1" "$cli" --help | grep -o -- '--[a-z][a-z-]*' | sort -u; }
english=$(help_options en_US.UTF-8)
chinese=$(help_options zh_TW.UTF-8)
in_man=$(sed 's/\\-/-/g' "$man_page" | grep -o -- '--[a-z][a-z-]*' | sort -u)
[ "$english" = "$chinese" ] && [ "$english" = "$in_man" ] ||
    fail "options differ: $(diff <(echo "$english") <(echo "$chinese")) $(diff <(echo "$english") <(echo "$in_man"))"
echo "ok: --help follows LANGUAGE, LC_ALL, LC_MESSAGES and LANG, and names the man page's options"

# --- -q, and where progress goes ------------------------------------------------------
# A receiver on host B that takes every file into $work/in (run by ip netns
# exec itself, so that $receiver is its process).
ip netns exec "$NETNS_B" "$cli" receive --json --dir "$work/in" >"$logs/receiver.log" 2>&1 &
receiver=$!
wait_for_line "$logs/receiver.log" '"event":"listening"'
head -c $((2 * 1024 * 1024)) /dev/urandom >"$work/a/file.bin"
# on_terminal LOG COMMAND: COMMAND with a pseudo-terminal as its standard
# error and (unless COMMAND redirects it) output; LOG gets what the terminal shows.
on_terminal() { inA script -qec "$2" /dev/null >"$1"; }
sent_count() { grep -c '"event":"completed"' "$logs/receiver.log" || true; }
# A file already there with the sender's bytes is kept and nothing is sent:
# a send whose progress is looked at goes to an empty folder.
empty_inbox() { rm -f "$work/in"/*; }

on_terminal "$logs/quiet.tty" "$cli send -q $NETNS_ADDR_B $work/a/file.bin" || fail "send -q: $(cat -A "$logs/quiet.tty")"
[ ! -s "$logs/quiet.tty" ] || fail "send -q printed on a terminal: $(cat -A "$logs/quiet.tty")"
wait_for_lines "$logs/receiver.log" '"event":"completed"' 1
status=0
inA "$cli" send -q 127.0.0.1 "$work/a/file.bin" --port 7003 --peer-port 7004 >"$logs/quiet_fail.out" \
    2>"$logs/quiet_fail.err" || status=$?
[ "$status" = 1 ] && [ ! -s "$logs/quiet_fail.out" ] && grep -q '^udpfiletransfer-cli: 傳送失敗!' "$logs/quiet_fail.err" ||
    fail "send -q nobody answers: status $status, $(cat "$logs/quiet_fail.out" "$logs/quiet_fail.err")"
echo "ok: -q prints nothing on success, even on a terminal, and the failure on standard error"

# Standard output to a file, standard error the terminal: the progress line
# is drawn on the terminal, and the file gets the first and the result line.
empty_inbox
on_terminal "$logs/split.tty" "$cli send $NETNS_ADDR_B $work/a/file.bin >$logs/split.out" ||
    fail "send: $(cat -A "$logs/split.tty")"
grep -q $'\r[^\r]*(100%)[^\r]*\e\\[K' "$logs/split.tty" || fail "no progress on the terminal: $(cat -A "$logs/split.tty")"
[ "$(wc -l <"$logs/split.out")" = 2 ] && tail -1 "$logs/split.out" | grep -q '^傳送完成!' &&
    ! grep -q $'[\r\e]' "$logs/split.out" || fail "standard output is not clean: $(cat -A "$logs/split.out")"
# --progress draws it where standard error is a file, and -q leaves only it.
empty_inbox
inA "$cli" send -q --progress "$NETNS_ADDR_B" "$work/a/file.bin" >"$logs/forced.out" 2>"$logs/forced.err" ||
    fail "send --progress: $(cat -A "$logs/forced.err")"
grep -q $'\r[^\r]*(100%)' "$logs/forced.err" && [ ! -s "$logs/forced.out" ] ||
    fail "send -q --progress: $(cat -A "$logs/forced.out" "$logs/forced.err")"
wait_for_lines "$logs/receiver.log" '"event":"completed"' 3
end_receiver 143 TERM
[ "$(ls "$work/in")" = file.bin ] && cmp "$work/a/file.bin" "$work/in/file.bin" || fail "received: $(ls "$work/in")"
echo "ok: progress goes to standard error, on a terminal or with --progress, and standard output stays clean"

# --- receive into the current folder -------------------------------------------------
mkdir -p "$work/here"
(cd "$work/here" && exec ip netns exec "$NETNS_B" "$cli" receive --once --json) >"$logs/here.log" 2>&1 &
receiver=$!
wait_for_line "$logs/here.log" '"event":"listening"'
grep -qF "\"dir\":\"$work/here\"" "$logs/here.log" || fail "the folder named: $(cat "$logs/here.log")"
inA "$cli" send -q "$NETNS_ADDR_B" "$work/a/file.bin" || fail "send to the current folder"
end_receiver 0
cmp "$work/a/file.bin" "$work/here/file.bin"
# A current folder that is gone is a usage error, not a receive into nowhere.
mkdir "$work/gone"
status=0
(cd "$work/gone" && rmdir "$work/gone" && exec ip netns exec "$NETNS_A" timeout 20 "$cli" receive) \
    >"$logs/gone.out" 2>&1 || status=$?
[ "$status" = 2 ] && grep -q -- '--dir' "$logs/gone.out" || fail "a removed current folder: status $status, $(cat "$logs/gone.out")"
echo "ok: receive without --dir saves into the current folder, and says so when it is gone"

# --- --json progress events -------------------------------------------------------------
# Host A's side is slowed to 40 Mbit/s, so that 8 MiB take at least 1.6 s in
# either mode. Consecutive events must be
# at least 200 ms apart on the command's own clock (the last figure may come
# sooner), the bytes done must only grow, and the last must be the whole file.
head -c $((8 * 1024 * 1024)) /dev/urandom >"$work/a/slow.bin"
head -c $((8 * 1024 * 1024)) /dev/urandom >"$work/a/classic.bin"
inA tc qdisc add dev "$NETNS_DEV_A" root tbf rate 40mbit burst 64kb latency 400ms
# check_progress LOG PATH SIZE: the progress events of PATH in LOG.
check_progress() {
    python3 - "$@" <<'PY'
import json, sys
log, path, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
events = [json.loads(line) for line in open(log) if line.startswith("{")]
progress = [e for e in events if e["event"] == "progress"]
assert all("file" in e and e["rate"] >= 0 for e in progress), f"a progress event without its file: {progress}"
progress = [e for e in progress if e["file"] == path]
assert len([e for e in progress if e["done"] < e["total"]]) >= 2, f"too few progress events: {progress}"
for before, after in zip(progress, progress[1:]):
    assert after["done"] >= before["done"], f"done went back: {before} {after}"
    if after["done"] < after["total"]:
        gap = after["elapsed"] - before["elapsed"]
        assert gap >= 0.2, f"events {gap:.3f} s apart: {before} {after}"
assert progress[-1]["done"] == progress[-1]["total"] == size, f"the last figure: {progress[-1]}"
PY
}
mkdir -p "$work/json"
ip netns exec "$NETNS_B" "$cli" receive --json --dir "$work/json" >"$logs/json_receiver.log" 2>&1 &
receiver=$!
wait_for_line "$logs/json_receiver.log" '"event":"listening"'
inA "$cli" send --json "$NETNS_ADDR_B" "$work/a/slow.bin" >"$logs/json_send.log" 2>"$logs/json_send.err" ||
    fail "send --json: $(cat "$logs/json_send.log" "$logs/json_send.err")"
inA "$cli" send --json --classic "$NETNS_ADDR_B" "$work/a/classic.bin" >"$logs/json_classic.log" 2>&1 ||
    fail "send --json --classic: $(cat "$logs/json_classic.log")"
end_receiver 143 TERM
inA tc qdisc del dev "$NETNS_DEV_A" root
check_progress "$logs/json_send.log" "$work/a/slow.bin" $((8 * 1024 * 1024)) || fail "sender's progress: $(cat "$logs/json_send.log")"
check_progress "$logs/json_classic.log" "$work/a/classic.bin" $((8 * 1024 * 1024)) || fail "classic progress: $(cat "$logs/json_classic.log")"
for file in slow.bin classic.bin; do
    check_progress "$logs/json_receiver.log" "$work/json/$file" $((8 * 1024 * 1024)) ||
        fail "receiver's progress: $(cat "$logs/json_receiver.log")"
done
tail -1 "$logs/json_send.log" | grep -q '"event":"sent"' || fail "the result is not last: $(tail -2 "$logs/json_send.log")"
echo "ok: --json progress events come at most four a second, grow to the whole file, and the result follows"

# --- a full disk, on terminals -----------------------------------------------------------
# A receiver on host B that writes into a small file system and a sender on
# host A, each on a terminal of its own: the live line is cleared before
# every message, and each message is a line of its own.
# check_terminal LOG LINE...: LOG's text after its live lines are taken out
# holds each LINE (a prefix) as a line.
check_terminal() {
    python3 - "$@" <<'PY'
import re, sys
log, wanted = sys.argv[1], sys.argv[2:]
shown = open(log, "rb").read().decode("utf-8", "replace")
# A drawn live line is "\r TEXT \e[K"; anything after it but another \r
# runs into it on the screen.
for drawn in re.finditer(r"\r([^\r\n\x1b]+)\x1b\[K", shown):
    after = shown[drawn.end():drawn.end() + 1]
    assert after in ("", "\r"), f"text after the live line {drawn.group(1)!r}: {shown[drawn.end():][:80]!r}"
lines = re.sub(r"\r[^\r\n\x1b]*\x1b\[K", "", shown).split("\r\n")
for line in lines:
    assert line.count("udpfiletransfer-cli:") == line.startswith("udpfiletransfer-cli:"), f"two messages: {line!r}"
for start in wanted:
    assert any(line.startswith(start) for line in lines), f"no line {start!r} in {lines}"
PY
}
# full_disk_case NAME SIZE FILL RECEIVER_LINE SENDER_LINE [OPTIONS...]:
# $work/a/six.bin sent to a receiver whose folder is a SIZE tmpfs, in the
# mode OPTIONS name; with FILL=fill the file system is filled once the
# receiver has accepted the file. Each side must end with its LINE (a
# prefix) as a line of its own.
full_disk_case() {
    local name=$1 size=$2 fill=$3 receiver_line=$4 sender_line=$5
    shift 5
    local dir="$work/full_$name" tty="$logs/full_$name"
    mkdir -p "$dir"
    mount -t tmpfs -o "size=$size" tmpfs "$dir"
    # The shell becomes the receiver, so that its pid stops it and the
    # terminal then ends by itself.
    inB script -qec "echo \$\$ >$tty.pid; exec $cli receive $* --dir $dir" /dev/null >"$tty.receiver" &
    local terminal=$!
    wait_for_line "$tty.receiver" '等待接收'
    inA script -qec "$cli send $* $NETNS_ADDR_B $work/a/six.bin" /dev/null >"$tty.sender" &
    local sender=$!
    if [ "$fill" = fill ]; then
        wait_for_line "$tty.receiver" '接受,存為'
        head -c $((8 * 1024 * 1024)) /dev/zero >"$dir/filler" 2>/dev/null || true
    fi
    local status=0
    wait "$sender" || status=$?
    wait_for_line "$tty.receiver" "$receiver_line" 30
    kill -TERM "$(cat "$tty.pid")"
    wait "$terminal" || true
    umount "$dir"
    [ "$status" = 1 ] || fail "$name: the sender ended with $status: $(cat -A "$tty.sender")"
    check_terminal "$tty.receiver" "$receiver_line" || fail "$name, the receiver's terminal: $(cat -A "$tty.receiver")"
    check_terminal "$tty.sender" "$sender_line" || fail "$name, the sender's terminal: $(cat -A "$tty.sender")"
}
# A failed case leaves no file system mounted behind it.
trap 'umount "$work"/full_* 2>/dev/null || true; netns_down; rm -rf "$work"' EXIT
head -c $((6 * 1024 * 1024)) /dev/urandom >"$work/a/six.bin"
full_disk_case classic 2m no 'udpfiletransfer-cli: 接收失敗(Disk full)' \
    'udpfiletransfer-cli: 傳送失敗!對方沒有回應一個資料區塊' --classic
full_disk_case no_room 2m no '已拒絕:存放的資料夾空間不足,需要 6.0 MiB,只剩 ' 'udpfiletransfer-cli: 傳送失敗!對方存放的資料夾空間不足'
# Room for the file when it is offered, filled while it comes (slowed to
# 20 Mbit/s, so that it takes 2.5 s).
inA tc qdisc add dev "$NETNS_DEV_A" root tbf rate 20mbit burst 64kb latency 400ms
full_disk_case fast 8m fill 'udpfiletransfer-cli: 接收失敗(Disk full)' 'udpfiletransfer-cli: 傳送失敗!對方的磁碟已滿'
inA tc qdisc del dev "$NETNS_DEV_A" root
echo "ok: a full disk on terminals, in both modes: the live line is cleared and each message is a line of its own"
