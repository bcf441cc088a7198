#!/usr/bin/env python3
"""A scripted fast-mode sender of one set of files, for the command line's tests.

    fast_set_peer.py HOST PORT ROOT NAME [--mtime NS] [--stop-after BYTES | --hold-after BYTES]
                     [--version N]

Offers every file under ROOT/NAME as NAME/..., in the byte order of the paths
(a file ROOT/NAME alone, as one file named NAME),
after the UDP probe that the receiver must have answered, in the lower of
version N (default 2) and the receiver's. Sends each file from the bytes the
receiver holds on when they match its own first bytes; when they do not, it
sends the whole file after a Restart with version 2, and closes with version
1, as the program's sender does. With version 3 it first answers the
receiver's holdings (1 for those that are its own first bytes) and sends no
Continue or Restart; a file held whole gets only its digest. Closes the connection after BYTES raw bytes
when asked to; or, after BYTES, prints its report and keeps the connection open
without sending anything more until the receiver closes it (then "closed": true).
Like a copy of this version it runs TLS 1.3 and the short code's exchange
before its offer, with the key of the user's installation
($XDG_CONFIG_HOME/udpfiletransfer/identity.pem, or --key), which the
receiving copy of the same user trusts as its own; with --plain, or without
a key file, it speaks the plain fast mode of an older copy.
Prints one JSON line: the answer, the held counts, the indexes restarted, the
raw bytes sent and the verdict: a refusal's status (4 files exist and 5 no
room come with version 3) ends it at the answer, and a receiver that stops the
send early (an early verdict, such as 5 disk full) is reported with that
verdict, or "closed" when none could be read.
"""
import argparse
import hashlib
import json
import os
import socket
import ssl
import struct
import sys

TLS_BIT = 0x8000


def frame(kind, body):
    return struct.pack(">BI", kind, len(body)) + body


def read_exactly(sock, count):
    data = b""
    while len(data) < count:
        piece = sock.recv(count - len(data))
        if not piece:
            raise EOFError("the receiver closed the connection")
        data += piece
    return data


def read_frame(sock):
    kind, length = struct.unpack(">BI", read_exactly(sock, 5))
    return kind, read_exactly(sock, length)


def probe(host, port, nonce, version, tls):
    """The receiver's TCP port, the version both speak and whether both run TLS."""
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.settimeout(3)
    udp.sendto(b"FX" + struct.pack(">HQ", version | (TLS_BIT if tls else 0), nonce), (host, port))
    answer, _ = udp.recvfrom(64)
    if len(answer) != 14 or answer[:2] != b"FY":
        sys.exit("no fast-mode answer")
    theirs, echoed, tcp_port = struct.unpack(">HQH", answer[2:])
    if echoed != nonce:
        sys.exit("an answer to another probe")
    return tcp_port, min(version, theirs & ~TLS_BIT), tls and bool(theirs & TLS_BIT)


def default_key():
    config = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.path.expanduser("~"), ".config")
    return os.path.join(config, "udpfiletransfer", "identity.pem")


def commitment(nonce):
    label = b"udpfiletransfer code commitment"
    return hashlib.sha256(struct.pack(">I", len(label)) + label + struct.pack(">I", len(nonce)) + nonce).digest()


def secured(sock, key):
    """The connection inside TLS 1.3, after the short code's three frames."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.load_cert_chain(key)
    tls = context.wrap_socket(sock)
    nonce = os.urandom(32)
    tls.sendall(frame(0x41, commitment(nonce)))
    kind, body = read_frame(tls)
    if kind != 0x42 or len(body) != 32:
        sys.exit("no code nonce")
    tls.sendall(frame(0x43, nonce))
    return tls


def files_of(root, name, mtime):
    if os.path.isfile(os.path.join(root, name)):
        info = os.stat(os.path.join(root, name))
        return [(name.encode(), os.path.join(root, name), info.st_size,
                 mtime if mtime is not None else info.st_mtime_ns)]
    files = []
    for folder, _, names in os.walk(os.path.join(root, name)):
        for file_name in names:
            path = os.path.join(folder, file_name)
            relative = os.path.relpath(path, root).replace(os.sep, "/")
            info = os.stat(path)
            files.append((relative.encode(), path, info.st_size, mtime if mtime is not None else info.st_mtime_ns))
    return sorted(files)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("root")
    parser.add_argument("name")
    parser.add_argument("--mtime", type=int)
    parser.add_argument("--stop-after", type=int)
    parser.add_argument("--hold-after", type=int)
    parser.add_argument("--version", type=int, default=2)
    parser.add_argument("--key", default=default_key())
    parser.add_argument("--plain", action="store_true")
    args = parser.parse_args()

    nonce = int.from_bytes(os.urandom(8), "big")
    wants_tls = not args.plain and os.path.exists(args.key)
    tcp_port, version, tls = probe(args.host, args.port, nonce, args.version, wants_tls)
    files = files_of(args.root, args.name, args.mtime)
    body = struct.pack(">HHQqI", version, 0, nonce, sum(f[2] for f in files), len(files))
    for relative, _, size, mtime in files:
        body += struct.pack(">H", len(relative)) + relative + struct.pack(">qq", size, mtime)

    report = {"status": None, "held": [], "restarted": [], "sent": 0, "verdict": None}
    sock = socket.create_connection((args.host, tcp_port), timeout=30)
    if tls:
        sock = secured(sock, args.key)
    sock.sendall(frame(1, body))
    kind, answer = read_frame(sock)
    if kind == 7:
        count = struct.unpack(">I", answer[:4])[0]
        matches = b""
        for item in range(count):
            index, offset, held_digest = struct.unpack(">Iq32s", answer[4 + 44 * item:4 + 44 * (item + 1)])
            with open(files[index][1], "rb") as source:
                matches += b"\x01" if hashlib.sha256(source.read(offset)).digest() == held_digest else b"\x00"
        sock.sendall(frame(8, struct.pack(">I", count) + matches))
        kind, answer = read_frame(sock)
    report["status"] = answer[0]
    if answer[0] != 1:
        sock.close()
        print(json.dumps(report))
        return
    try:
        send_files(sock, files, answer, version, args, report)
    except (BrokenPipeError, ConnectionResetError):
        # The receiver stopped the send: its early verdict may be waiting.
        try:
            report["verdict"] = read_frame(sock)[1][0]
        except (EOFError, OSError):
            report["verdict"] = "closed"
    sock.close()
    print(json.dumps(report))


def send_files(sock, files, answer, version, args, report):
    """Sends each file from the bytes the answer holds of it, then reads the verdict."""
    for index, (_, path, size, _) in enumerate(files):
        offset, held_digest = struct.unpack(">q32s", answer[5 + 40 * index:5 + 40 * (index + 1)])
        report["held"].append(offset)
        with open(path, "rb") as source:
            head = source.read(offset)
            ours = hashlib.sha256(head).digest() == held_digest
            if offset and version >= 3:
                pass  # checked before the answer
            elif offset and not ours and version < 2:
                report["verdict"] = "held bytes differ"
                break
            elif offset and not ours:
                sock.sendall(frame(5, struct.pack(">I", index)))
                report["restarted"].append(index)
                source.seek(0)
                head = b""
            elif offset:
                sock.sendall(frame(6, struct.pack(">I", index)))
            whole = hashlib.sha256(head)
            while True:
                piece = source.read(65536)
                if not piece:
                    break
                cut = args.stop_after if args.stop_after is not None else args.hold_after
                if cut is not None and report["sent"] + len(piece) > cut:
                    piece = piece[:cut - report["sent"]]
                    sock.sendall(piece)
                    report["sent"] += len(piece)
                    if args.hold_after is not None:
                        print(json.dumps(report), flush=True)
                        sock.settimeout(120)
                        try:
                            report["closed"] = sock.recv(65536) == b""
                        except ConnectionResetError:
                            report["closed"] = True
                    print(json.dumps(report))
                    sys.exit(0)
                whole.update(piece)
                sock.sendall(piece)
                report["sent"] += len(piece)
        sock.sendall(frame(3, struct.pack(">I", index) + whole.digest()))
    else:
        kind, verdict = read_frame(sock)
        report["verdict"] = verdict[0]


if __name__ == "__main__":
    main()
