#!/bin/bash
# One file sent again by the command line on one host to the command line
# receiving into the same folder on another, without --overwrite: in the
# fast mode the file already there is kept as it is, and nothing is sent,
# when it holds the sender's bytes and is the receiving user's own; one that
# differs, or another user's, is left alone and the file lands beside it as
# "name (1).ext". The classic mode cannot tell, and saves it beside too.
#   cli_receive_again_test.sh CLI
set -euo pipefail
cli=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
source "$here/netns.sh"

netns_test_begin
logs=$work/logs
mkdir -p "$logs" "$work/from" "$work/into"
name="報告.pdf"
sent_copy="$work/into/$name"
beside="$work/into/報告 (1).pdf"
head -c $((2 * 1024 * 1024 + 7)) /dev/urandom >"$work/from/$name"
size=$(stat -c %s "$work/from/$name")

ip netns exec "$NETNS_A" "$cli" receive --json --dir "$work/into" >"$logs/receive.log" 2>&1 &
receiver=$!
wait_for_line "$logs/receive.log" '"event":"listening"'
# send LOG [OPTIONS...]: the file from host B, its JSON events in LOG.
send() {
    local log=$1
    shift
    inB "$cli" send "$NETNS_ADDR_A" "$work/from/$name" --json "$@" >"$log" 2>&1 || fail "the send: $(cat "$log")"
}
# The number FIELD of the sender's result event in LOG.
sent_field() { grep '"event":"sent"' "$1" | grep -o "\"$2\":[0-9]*" | cut -d: -f2; }
completed_as() { grep -c "\"event\":\"completed\",\"file\":\"$1\"" "$logs/receive.log" || true; }
only_files() { [ "$(ls "$work/into" | sort)" = "$(printf '%s\n' "$@" | sort)" ]; }

# --- the same file again ---------------------------------------------------------
send "$logs/first.json"
cmp "$work/from/$name" "$sent_copy" || fail "the first send differs"
inode=$(stat -c %i "$sent_copy")
send "$logs/again.json"
[ "$(sent_field "$logs/again.json" sent)" = 0 ] && [ "$(sent_field "$logs/again.json" resumed)" = "$size" ] ||
    fail "the send again moved bytes: $(cat "$logs/again.json")"
grep -q '^{"event":"sent",.*"mode":"fast"' "$logs/again.json" || fail "not in the fast mode: $(cat "$logs/again.json")"
only_files "$name" || fail "left in the folder: $(ls "$work/into")"
[ "$(stat -c %i "$sent_copy")" = "$inode" ] || fail "the file there was written again"
wait_for_lines "$logs/receive.log" '"event":"completed"' 2 10
[ "$(completed_as "$sent_copy")" = 2 ] || fail "not reported as received: $(cat "$logs/receive.log")"
echo "ok: the same file sent again is kept as it is, reported as received, and no byte is sent"

# --- a file of the name that differs -----------------------------------------------
printf 'X' | dd of="$sent_copy" conv=notrunc status=none
send "$logs/differs.json"
[ "$(sent_field "$logs/differs.json" sent)" = "$size" ] || fail "sent: $(cat "$logs/differs.json")"
cmp "$work/from/$name" "$beside" || fail "the file beside the one that differs: $(ls "$work/into")"
! cmp -s "$work/from/$name" "$sent_copy" && [ "$(stat -c %i "$sent_copy")" = "$inode" ] ||
    fail "the file that differs was replaced without --overwrite"
echo "ok: beside a file of the name that differs, the file lands as 'name (1).ext'"

# --- another user's copy, identical -------------------------------------------------
rm "$beside" "$sent_copy"
cp "$work/from/$name" "$sent_copy"
chown nobody "$sent_copy"
send "$logs/others.json"
[ "$(sent_field "$logs/others.json" sent)" = "$size" ] || fail "sent: $(cat "$logs/others.json")"
cmp "$work/from/$name" "$beside" || fail "nothing beside another user's copy: $(ls "$work/into")"
[ "$(stat -c %U "$sent_copy")" = nobody ] && [ "$(completed_as "$sent_copy")" = 2 ] ||
    fail "another user's copy passed for received: $(cat "$logs/receive.log")"
echo "ok: another user's identical copy is never passed for received; the file lands beside it"

# --- the classic mode ---------------------------------------------------------------
rm "$beside" "$sent_copy"
cp "$work/from/$name" "$sent_copy"
send "$logs/classic.json" --classic
cmp "$work/from/$name" "$beside" || fail "the classic send: $(ls "$work/into")"
echo "ok: the classic mode, which cannot tell, saves the same file beside it"
end_receiver 143 TERM
