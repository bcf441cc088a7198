#!/bin/bash
# The command line receiving sets of files in the fast mode, from a scripted
# sender on the same host: the set lands inside --dir with its folders, one
# JSON event per file; a set that would replace a file is declined without
# --overwrite; a broken transfer resumes from the bytes already received; and
# a partial file that holds other bytes starts its file over in the same
# exchange (a sender of version 1: at the next one); and a broken set sent
# again by the command line goes on where it stopped, without --overwrite,
# declining only when a file there differs.
#   cli_receive_sets_test.sh CLI FAST_SET_PEER
set -euo pipefail
cli=$(realpath "$1")
peer=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
source "$here/netns.sh"

if ! command -v python3 >/dev/null; then
    echo "SKIP: needs python3 for the scripted sender"
    exit 77
fi
netns_test_begin
logs=$work/logs
mkdir -p "$logs" "$work/from/相片/sub" "$work/into"
head -c 1048576 /dev/urandom >"$work/from/相片/big.bin"
echo "first" >"$work/from/相片/a.txt"
echo "second" >"$work/from/相片/sub/b.txt"

start_receiver() {
    local log=$1
    shift
    ip netns exec "$NETNS_A" "$cli" receive --json --dir "$work/into" --port 7001 --peer-port 7002 "$@" >"$log" 2>&1 &
    receiver=$!
    wait_for_line "$log" '"event":"listening"'
}
send_set() { inA python3 "$peer" 127.0.0.1 7001 "$work/from" 相片 "$@"; }
same_files() {
    for file in big.bin a.txt sub/b.txt; do
        cmp -s "$work/from/相片/$file" "$work/into/相片/$file" || return 1
    done
}

# --- a whole set, with --once -------------------------------------------------------
start_receiver "$logs/set.log" --once
report=$(send_set)
grep -q '"verdict": 1' <<<"$report" || fail "the sender's report: $report; $(cat "$logs/set.log")"
end_receiver 0
same_files || fail "the set: $(find "$work/into")"
grep -q '"event":"offer",.*"files":3' "$logs/set.log" || fail "the offer event: $(cat "$logs/set.log")"
[ "$(grep -c '"event":"completed"' "$logs/set.log")" = 3 ] || fail "one event per file: $(cat "$logs/set.log")"
echo "ok: a set lands inside --dir with its folders, one completed event per file"

# --- files that exist ---------------------------------------------------------------
echo "mine" >"$work/into/相片/a.txt"
start_receiver "$logs/exists.log"
report=$(send_set)
grep -q '"status": 2' <<<"$report" || fail "a set that would replace a file: $report"
wait_for_line "$logs/exists.log" '"event":"declined",.*"reason":"exists"' 10
grep -q '已有同名檔案:相片/a.txt' "$logs/exists.log" || fail "the reason: $(cat "$logs/exists.log")"
[ "$(cat "$work/into/相片/a.txt")" = mine ] || fail "a file was replaced without --overwrite"
end_receiver 143 TERM
start_receiver "$logs/overwrite.log" --overwrite --once
send_set >/dev/null
end_receiver 0
same_files || fail "--overwrite did not replace the files"
echo "ok: a set that would replace files is declined without --overwrite, and replaces them with it"

# --- resume -------------------------------------------------------------------------
rm -rf "$work/into/相片"
start_receiver "$logs/resume.log" --overwrite
send_set --mtime 5 --stop-after 300000 >/dev/null
wait_for_line "$logs/resume.log" '"event":"unfinished"' 10
[ "$(find "$work/into" -name '*.part' | wc -l)" = 1 ] || fail "the partial file: $(find "$work/into")"
[ ! -e "$work/into/相片/big.bin" ] || fail "a partial file passed for a finished one"
report=$(send_set --mtime 5)
grep -q '"verdict": 1' <<<"$report" || fail "the resumed send: $report"
# a.txt (6 bytes) came whole before the break, and is sent again: only finished
# files are replaced, not resumed.
held=$(python3 -c 'import json,sys; print(sum(json.loads(sys.argv[1])["held"]))' "$report")
sent=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["sent"])' "$report")
total=$((1048576 + 6 + 7))
[ "$held" -ge 290000 ] && [ $((held + sent)) = "$total" ] || fail "held $held and sent $sent of $total"
same_files || fail "the resumed file differs"
[ "$(find "$work/into" -name '*.part' | wc -l)" = 0 ] || fail "a partial file is left: $(find "$work/into")"
echo "ok: a broken set resumes: only the bytes not yet received are sent"

# --- a partial file that holds other bytes ------------------------------------------
# Breaks a send of the set in big.bin and overwrites the start of its partial
# file, which then holds bytes that are not the sender's.
break_and_spoil() {
    rm -rf "$work/into/相片"
    send_set --mtime 5 --stop-after 300000 >/dev/null
    wait_for_lines "$logs/resume.log" '"event":"unfinished"' "$1" 10
    local partial
    partial=$(find "$work/into" -name 'big.bin.*.part')
    [ -n "$partial" ] || fail "no partial file: $(find "$work/into")"
    printf 'not the sender' | dd of="$partial" conv=notrunc status=none
}
break_and_spoil 2
report=$(send_set --mtime 5)
grep -q '"verdict": 1' <<<"$report" || fail "the send over a partial that is not ours: $report"
grep -q '"restarted": \[1\]' <<<"$report" || fail "big.bin was not restarted: $report"
sent=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["sent"])' "$report")
[ "$sent" = "$total" ] || fail "sent $sent of $total after the restart"
same_files || fail "the restarted file differs"
[ "$(find "$work/into" -name '*.part' | wc -l)" = 0 ] || fail "a partial file is left: $(find "$work/into")"
echo "ok: a partial that holds other bytes is emptied and its file sent whole, in the same exchange"

# A sender of version 1 cannot say Restart: it closes, the receiver drops the
# partial file, and the next send starts the file over.
break_and_spoil 3
report=$(send_set --mtime 5 --version 1)
grep -q '"verdict": "held bytes differ"' <<<"$report" || fail "a sender of version 1 went on: $report"
wait_for_lines "$logs/resume.log" '"event":"unfinished"' 4 10
[ "$(find "$work/into" -name '*.part' | wc -l)" = 0 ] || fail "the partial that is not ours stayed: $(find "$work/into")"
report=$(send_set --mtime 5 --version 1)
grep -q '"verdict": 1' <<<"$report" || fail "the next send of version 1: $report"
same_files || fail "the file sent again differs"
end_receiver 143 TERM
echo "ok: with a sender of version 1 the partial that is not ours costs one broken send"

# --- a broken set sent again by the command line ------------------------------------
# The scripted sender breaks the set in big.bin (version 3, the files' own
# times, as the command line offers them); the command line then sends it
# again: a.txt and sub/b.txt, already there and the sender's, are kept
# without --overwrite, and only the rest of big.bin goes.
send_cli() { inA "$cli" send 127.0.0.1 "$work/from/相片" --port 7002 --peer-port 7001 --json; }
sent_bytes() { grep '"event":"summary"' "$1" | grep -o '"bytes":[0-9]*' | cut -d: -f2; }
rm -rf "$work/into/相片"
mkdir -p "$work/into/相片/sub"
cp "$work/from/相片/a.txt" "$work/into/相片/a.txt"
cp "$work/from/相片/sub/b.txt" "$work/into/相片/sub/b.txt"
start_receiver "$logs/again.log"
send_set --version 3 --stop-after 300000 >/dev/null
wait_for_line "$logs/again.log" '"event":"unfinished"' 10
send_cli >"$logs/again-send.json" 2>&1 || fail "the send again: $(cat "$logs/again-send.json" "$logs/again.log")"
same_files || fail "the set sent again differs"
sent=$(sent_bytes "$logs/again-send.json")
[ "$sent" -gt 0 ] && [ "$sent" -le $((1048576 - 300000)) ] || fail "sent $sent bytes: $(cat "$logs/again-send.json")"
[ "$(find "$work/into" -name '*.part' | wc -l)" = 0 ] || fail "a partial file is left: $(find "$work/into")"
! grep -q '"event":"declined"' "$logs/again.log" || fail "declined: $(cat "$logs/again.log")"
echo "ok: a broken set sent again goes on without --overwrite, sending only the rest ($sent bytes)"

# Sent once more: nothing goes at all. A file that differs (same size) makes
# it decline without --overwrite, naming only that file; with it, only that
# file goes.
send_cli >"$logs/again2.json" 2>&1 || fail "the third send: $(cat "$logs/again2.json")"
[ "$(sent_bytes "$logs/again2.json")" = 0 ] || fail "a whole set sent again: $(cat "$logs/again2.json")"
echo "third" >"$work/into/相片/sub/b.txt"
start=$(grep -c '"event":"declined"' "$logs/again.log" || true)
status=0
send_cli >"$logs/again3.json" 2>&1 || status=$?
[ "$status" != 0 ] || fail "a set that replaces a file went without --overwrite: $(cat "$logs/again3.json")"
wait_for_lines "$logs/again.log" '"event":"declined",.*"reason":"exists"' $((start + 1)) 10
grep '"event":"declined"' "$logs/again.log" | tail -1 | grep -q '已有同名檔案:相片/sub/b.txt(未指定 --overwrite)"' ||
    fail "the reason: $(cat "$logs/again.log")"
[ "$(cat "$work/into/相片/sub/b.txt")" = third ] || fail "a file was replaced without --overwrite"
end_receiver 143 TERM
start_receiver "$logs/again-overwrite.log" --overwrite --once
send_cli >"$logs/again4.json" 2>&1 || fail "the send with --overwrite: $(cat "$logs/again4.json")"
end_receiver 0
same_files || fail "--overwrite did not replace the file that differs"
[ "$(sent_bytes "$logs/again4.json")" = 7 ] || fail "more than the file that differs went: $(cat "$logs/again4.json")"
echo "ok: a set sent again sends nothing; one that differs is declined without --overwrite, and alone replaced with it"
