#!/bin/bash
# The command line receiving sets of files in the fast mode, from a scripted
# sender on the same host: the set lands inside --dir with its folders, one
# JSON event per file; a set that would replace a file is declined without
# --overwrite; and a broken transfer resumes from the bytes already received.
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
inA() { ip netns exec "$NETNS_A" "$@"; }
fail() {
    echo "FAIL: $*"
    exit 1
}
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
end_receiver() {
    local status=0
    [ -n "${2:-}" ] && kill -"$2" "$receiver"
    wait "$receiver" || status=$?
    [ "$status" = "$1" ] || fail "the receiver ended with $status, expected $1"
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
end_receiver 143 TERM
same_files || fail "the resumed file differs"
[ "$(find "$work/into" -name '*.part' | wc -l)" = 0 ] || fail "a partial file is left: $(find "$work/into")"
echo "ok: a broken set resumes: only the bytes not yet received are sent"
