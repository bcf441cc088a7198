#!/bin/bash
# A fast-mode file received into a shared folder (mode 1777, like /tmp) where
# another local user (nobody) knows the partial file's name in advance and
# plants something under it before the send: its own file holding the
# sender's first bytes or other bytes, kept open to rewrite "the received
# file" afterwards, or a pipe that would block a plain open; or a pipe it
# reads under the file's own name, for a command line that may replace it. The command line
# and the window each receive the file whole, as a file of their own, and
# stay responsive.
#   shared_folder_test.sh CLI FORM_DRIVER
set -euo pipefail
cli=$(realpath "$1")
driver=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
source "$here/netns.sh"

if [ ! -x /usr/bin/python3 ] || ! command -v setpriv >/dev/null || ! id nobody >/dev/null 2>&1; then
    echo "SKIP: needs /usr/bin/python3, setpriv and the user nobody"
    exit 77
fi
netns_test_begin
chmod 755 "$work"
logs=$work/logs
mkdir -p "$logs" "$work/from"
head -c $((3 * 1024 * 1024)) /dev/urandom >"$work/from/report.pdf"
touch -d '2026-06-01 12:00:00.123456789' "$work/from/report.pdf"

# The partial file's name for report.pdf sent from host B, as the receiver
# names it: anyone who knows the file and its sender can work it out.
partial_name() {
    python3 - "$work/from/report.pdf" "$NETNS_ADDR_B" <<'EOF'
import hashlib, os, sys
path, sender = sys.argv[1], sys.argv[2]
info = os.stat(path)
key = "\0".join(["report.pdf", str(info.st_size), str(info.st_mtime_ns), sender])
print("report.pdf." + hashlib.sha256(key.encode()).hexdigest()[:16] + ".part")
EOF
}

# The other user (with the system's Python: one under root's home is out of its
# reach): plants KIND (held: the sender's first MiB, other: other
# bytes, pipe: a FIFO) under the partial's name in FOLDER, keeps it open, and
# once report.pdf appears writes "EVIL..." through its descriptor.
attacker() {
    setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 - "$@" <<'EOF'
import os, sys, time
import stat
kind, folder, name, source = sys.argv[1:5]
partial = os.path.join(folder, name)
target = os.path.join(folder, "report.pdf")
fd = None
if kind == "pipe":
    os.mkfifo(partial, 0o666)
elif kind == "target-pipe":
    # A pipe under the name itself, read by this user: what is written into
    # it would be theirs.
    os.mkfifo(target, 0o666)
    reader = os.open(target, os.O_RDONLY | os.O_NONBLOCK)
else:
    with open(source, "rb") as f:
        first = f.read(1024 * 1024)
    fd = os.open(partial, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o666)
    os.write(fd, first if kind == "held" else b"x" * len(first))
    os.fchmod(fd, 0o666)
print("READY", flush=True)
for _ in range(600):
    if os.path.exists(target) and stat.S_ISREG(os.lstat(target).st_mode):
        break
    time.sleep(0.1)
if fd is not None:
    os.pwrite(fd, b"EVIL" + b"\0" * 1020, 0)
if kind == "target-pipe":
    try:
        print("READ", len(os.read(reader, 1 << 20)), flush=True)
    except BlockingIOError:
        print("READ 0", flush=True)
print("DONE", flush=True)
EOF
}

# Waits until the copy on host A answers a fast-mode probe from host B. A
# copy just started on a busy machine can take longer to first read its
# socket than a send waits for that answer, and the cases need the fast mode.
wait_for_fast_answer() {
    inB /usr/bin/python3 - "$NETNS_ADDR_A" <<'EOF' || fail "the receiver on A never answered a fast-mode probe"
import socket, struct, sys, time
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.settimeout(0.5)
probe = b"FX" + struct.pack(">HQ", 3, 1)
end = time.monotonic() + 60
while time.monotonic() < end:
    udp.sendto(probe, (sys.argv[1], 6668))
    try:
        while udp.recv(64)[:2] != b"FY":
            pass
        sys.exit(0)
    except socket.timeout:
        pass
sys.exit(1)
EOF
}

# receive_case KIND RECEIVER [OPTION]: the receiver ("cli", with OPTION, or
# "window") on host A takes report.pdf from the command line on host B after
# nobody planted KIND.
receive_case() {
    local kind=$1 receiver=$2 option=${3:-} shared=$work/shared-$1-$2 status=0
    mkdir -p "$shared"
    chmod 1777 "$shared"
    attacker "$kind" "$shared" "$(partial_name)" "$work/from/report.pdf" >"$logs/attacker-$kind-$receiver.log" 2>&1 &
    local planter=$!
    wait_for_line "$logs/attacker-$kind-$receiver.log" '^READY'
    if [ "$receiver" = cli ]; then
        inA "$cli" receive --json --dir "$shared" --once $option >"$logs/receive-$kind.log" 2>&1 &
        wait_for_line "$logs/receive-$kind.log" '"event":"listening"'
    else
        inA "$driver" --peer "$NETNS_ADDR_B" --save-dir "$shared" --receives 1 --timeout 60 \
            >"$logs/receive-$kind-window.log" 2>&1 &
        wait_for_line "$logs/receive-$kind-window.log" '^READY'
    fi
    local receiving=$!
    wait_for_fast_answer
    inB "$cli" send "$NETNS_ADDR_A" "$work/from/report.pdf" --json >"$logs/send-$kind-$receiver.log" 2>&1 ||
        fail "$kind, $receiver: the send failed: $(cat "$logs/send-$kind-$receiver.log" "$logs"/receive-"$kind"*)"
    wait_at_most "$receiving" 30 || status=$?
    [ "$status" = 0 ] || fail "$kind, $receiver: the receiver ended with $status"
    wait_for_line "$logs/attacker-$kind-$receiver.log" '^DONE'
    wait "$planter"
    grep -q '"event":"sent",.*"mode":"fast"' "$logs/send-$kind-$receiver.log" ||
        fail "$kind, $receiver: not sent in the fast mode: $(cat "$logs/send-$kind-$receiver.log")"
    cmp "$work/from/report.pdf" "$shared/report.pdf" ||
        fail "$kind, $receiver: the received file is not the one sent"
    [ "$(stat -c %u:%h "$shared/report.pdf")" = 0:1 ] ||
        fail "$kind, $receiver: the received file is $(stat -c 'owned by %u with %h links' "$shared/report.pdf")"
}

for kind in held other pipe; do
    receive_case "$kind" cli
done
receive_case target-pipe cli --overwrite
grep -q '^READ 0$' "$logs/attacker-target-pipe-cli.log" ||
    fail "the received bytes went into another user's pipe: $(cat "$logs/attacker-target-pipe-cli.log")"
echo "ok: the command line never takes another user's planted partial file or pipe for its own"
receive_case held window
receive_case pipe window
echo "ok: nor does the window"
