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
Prints one JSON line: the answer, the held counts, the indexes restarted, the
raw bytes sent and the verdict.
"""
import argparse
import hashlib
import json
import os
import socket
import struct
import sys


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


def probe(host, port, nonce, version):
    """The receiver's TCP port and the version both speak."""
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.settimeout(3)
    udp.sendto(b"FX" + struct.pack(">HQ", version, nonce), (host, port))
    answer, _ = udp.recvfrom(64)
    if len(answer) != 14 or answer[:2] != b"FY":
        sys.exit("no fast-mode answer")
    theirs, echoed, tcp_port = struct.unpack(">HQH", answer[2:])
    if echoed != nonce:
        sys.exit("an answer to another probe")
    return tcp_port, min(version, theirs)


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
    args = parser.parse_args()

    nonce = int.from_bytes(os.urandom(8), "big")
    tcp_port, version = probe(args.host, args.port, nonce, args.version)
    files = files_of(args.root, args.name, args.mtime)
    body = struct.pack(">HHQqI", version, 0, nonce, sum(f[2] for f in files), len(files))
    for relative, _, size, mtime in files:
        body += struct.pack(">H", len(relative)) + relative + struct.pack(">qq", size, mtime)

    report = {"status": None, "held": [], "restarted": [], "sent": 0, "verdict": None}
    sock = socket.create_connection((args.host, tcp_port), timeout=30)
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
    if answer[0] == 1:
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
                        return
                    whole.update(piece)
                    sock.sendall(piece)
                    report["sent"] += len(piece)
            sock.sendall(frame(3, struct.pack(">I", index) + whole.digest()))
        else:
            kind, verdict = read_frame(sock)
            report["verdict"] = verdict[0]
    sock.close()
    print(json.dumps(report))


if __name__ == "__main__":
    main()
