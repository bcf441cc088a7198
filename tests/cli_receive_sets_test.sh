#!/bin/bash
# The command line receiving sets of files in the fast mode, from a scripted
# sender on the same host: the set lands inside --dir with its folders, one
# JSON event per file; a set that would replace a file is declined without
# --overwrite; a broken transfer resumes from the bytes already received; and
# a partial file that holds other bytes starts its file over in the same
# exchange (a sender of version 1: at the next one).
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
    ip netns exec "$NETNS_A" "$cli" receive --json --dir "$work/into" --port 7001 "$@" >"$log" 2>&1 &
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
