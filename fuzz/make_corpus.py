#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

The receiving-side inputs are records as receiving_side_fuzzer.cpp reads them:
a control byte, a two-byte little-endian length (bit 15: the datagram arrives
twice; 0xFFFF: the read fails) and the datagram. The fast-mode inputs are a
control byte and a stream, as fast_wire_fuzzer.cpp reads them; the session
inputs settings and records, as fast_receiver_fuzzer.cpp and
fast_sender_fuzzer.cpp read them; the short code's exchange as
code_opening_fuzzer.cpp reads it. Run it again after changing the seeds and
commit the result. A folder may also hold inputs a fuzzer found, committed as
they were (receive_file_name_too_long, send_answer_holds_bytes): this script
leaves them alone.
"""
import hashlib
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent

# Sources (control bits 0-1).
PEER, PEER_OTHER_PORT, HOST_B, HOST_C = range(4)
# The address this copy last sent to (bits 2-3), set before the datagram.
SENT_TO_PEER, SENT_TO_B = 1 << 2, 2 << 2
CANCEL = 0x10
FIXED_A, FIXED_B = 0x20, 0x60
NEST_NEXT = 0x80


TWICE = 0x8000


def record(datagram, control=PEER, twice=False):
    return bytes([control]) + struct.pack("<H", len(datagram) | (TWICE if twice else 0)) + datagram


def failed_read(control=PEER):
    return bytes([control]) + b"\xff\xff"


def offer(size, name):
    return b"OP" + b"%10d" % size + name


def big5(text):
    return text.encode("cp950")


def blocks(data):
    return [data[i:i + 1024] for i in range(0, len(data), 1024)]


def content(size, seed=0):
    return bytes((i * 7 + seed) & 0xFF for i in range(size))


def full_transfer():
    name = big5("報告.txt")
    data = content(2148)
    out = record(b"OK") + record(offer(len(data), name))
    out += b"".join(record(b"DA" + b) for b in blocks(data))
    out += record(b"CL" + name)
    # This copy's own send: the peer acknowledges it.
    out += record(b"AK", PEER | SENT_TO_PEER)
    return out


def declined_then_ignored():
    return (record(offer(5, b"a.txt"), PEER | CANCEL) + record(b"DAhello") + record(b"CLa.txt")
            + record(b"OK", HOST_B))


def spoofed_blocks():
    out = record(offer(6, b"b.bin"), PEER | FIXED_A)
    out += record(b"DAxx", PEER_OTHER_PORT) + record(b"DAyy", HOST_B) + record(b"CLb.bin", HOST_B)
    out += record(b"DAabc") + record(b"DAdef") + record(b"CLb.bin") + record(b"DAlate")
    out += record(b"AK", HOST_B | SENT_TO_PEER) + record(b"NK", PEER)
    return out


def nested_offer():
    # The second offer arrives while the first one's save dialog is shown;
    # the first (outer) choice wins.
    out = record(offer(3000, big5("外層.bin")), PEER | NEST_NEXT | FIXED_A)
    out += record(offer(500, b"inner.bin"), HOST_B | FIXED_B)
    out += record(b"DA" + content(1024)) + record(b"DAlost", HOST_B) + record(b"CL")
    return out


def new_offer_ends_reception():
    out = record(offer(5000, b"first.bin"), PEER | FIXED_A)
    out += record(b"DA" + content(1024))
    out += record(offer(4, b"second.bin"), HOST_C | FIXED_B)
    out += record(b"DAmore") + record(b"DAdata", HOST_C) + record(b"CLsecond.bin", HOST_C)
    return out


def odd_datagrams():
    out = failed_read() + record(b"") + record(b"D") + record(b"ok") + record(b"da12") + record(b"XX")
    out += record(b"\x00\x00x") + record(b"AKbody", PEER | SENT_TO_PEER) + record(b"NK", HOST_B | SENT_TO_B)
    out += record(b"OP") + record(b"OP $FFFFFC00" + big5("D:\\資料\\功能.txt"))
    out += record(b"DA" + content(1100, 3))  # longer than the buffer: dropped whole
    out += record(b"CLx")
    return out


def duplicated_and_overlong():
    # A reception where a probe comes twice, a block comes twice, and blocks
    # longer than the buffer come; the close then tells of the difference.
    data = content(3000, 5)
    out = record(b"OK", PEER, twice=True)
    # A stranger's probe while the offer awaits the choice: its answer would
    # go to the offerer.
    out += record(offer(len(data), b"dup.bin"), PEER | NEST_NEXT) + record(b"OK", HOST_C)
    parts = blocks(data)
    out += record(b"DA" + parts[0], PEER, twice=True)
    out += record(b"DA" + content(1033)) + record(b"DA" + content(2046))
    out += b"".join(record(b"DA" + b) for b in parts[1:])
    out += record(b"CLdup.bin", PEER, twice=True)
    return out


def unsafe_names():
    out = b""
    for name in [b"..", b"C:\\..", b".", b"a/b", b"\x00x", b"\xff\xfe", b"x" * 300, b"dir\\\xb3\x5c"]:
        out += record(offer(1, name)) + record(b"DAz")
    return out


RECEIVING_SIDE = {
    "full_transfer": full_transfer(),
    "declined_then_ignored": declined_then_ignored(),
    "spoofed_blocks": spoofed_blocks(),
    "nested_offer": nested_offer(),
    "new_offer_ends_reception": new_offer_ends_reception(),
    "odd_datagrams": odd_datagrams(),
    "unsafe_names": unsafe_names(),
    "duplicated_and_overlong": duplicated_and_overlong(),
}

WIRE = {
    "offer_path": offer(5000, b"C:\\dir\\a.txt"),
    "offer_hex_big5": b"OP $FFFFFC00" + big5("D:\\資料\\功能.txt"),
    "offer_negative": b"OP-2147483648" + big5("網際網路.txt"),
    "size_hex_max": b" 0x7fffffff",
    "size_sign_zero_byte": b"  +12\x00zz ",
    "size_dollar_leading_zeros": b"$00000000010",
    "utf8_chinese_name": "網際網路 報告（定稿）.doc".encode("utf-8"),
    "big5_trail_backslash": b"\xa5\x5c\xaf\xe0\\\xb3\x5c:x",
    "dot_dot": b"C:\\..",
    "invalid_bytes": b"\x80\xff\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80",
    # Tag characters U+E0000 and U+E007F, which glibc's iconv drops silently.
    "tag_characters": b"a\xf3\xa0\x80\x80b\xf3\xa0\x81\xbf",
}


# Fast-mode streams (fast_wire_fuzzer.cpp): a control byte, then the bytes a
# peer sends. Bit 0 of the control: from a receiver; bits 1-7: n, the stream
# is fed in pieces of 1 to 4n bytes (0: whole).
FROM_SENDER, FROM_RECEIVER = 0, 1


def in_pieces(n):
    return n << 1


def be(value, width):
    return (value % (1 << (8 * width))).to_bytes(width, "big")


def frame(kind, body):
    return bytes([kind]) + be(len(body), 4) + body


def fast_entry(path, size, modified_ns=0):
    return be(len(path), 2) + path + be(size, 8) + be(modified_ns, 8)


def fast_offer(entries, total=None, nonce=0x1122334455667788, version=1):
    if total is None:
        total = sum(size for _, size, _ in entries)
    body = be(version, 2) + be(0, 2) + be(nonce, 8) + be(total, 8) + be(len(entries), 4)
    return frame(1, body + b"".join(fast_entry(*entry) for entry in entries))


def fast_answer(status, resumes):
    return frame(2, be(status, 1) + be(len(resumes), 4) + b"".join(be(offset, 8) + digest for offset, digest in resumes))


def file_digest(index, data):
    return frame(3, be(index, 4) + hashlib.sha256(data).digest())


def verdict(code, reason):
    return frame(4, be(code, 1) + reason.encode("utf-8"))


def restart(index):
    return frame(5, be(index, 4))


def resume_continues(index):
    return frame(6, be(index, 4))


def holdings(items):
    return frame(7, be(len(items), 4) + b"".join(be(index, 4) + be(offset, 8) + digest for index, offset, digest in items))


def holdings_match(matches):
    return frame(8, be(len(matches), 4) + bytes(1 if match else 0 for match in matches))


NO_DIGEST = bytes(32)

FAST_WIRE = {
    "single_file": bytes([FROM_SENDER]) + fast_offer([("報告.txt".encode(), 5, -1)]) + file_digest(0, b"hello"),
    "tree_in_pieces": bytes([FROM_SENDER | in_pieces(1)])
    + fast_offer([("資料/一.txt".encode(), 3, 1_700_000_000_000_000_000), (b"a/b/c", 0, 0), (b"x", 1 << 40, 0)])
    + file_digest(0, b"abc") + file_digest(1, b"") + file_digest(2, b"x"),
    "long_path": bytes([FROM_SENDER | in_pieces(60)]) + fast_offer([(b"d/" * 2047 + b"zz", 1, 0)]),
    "resumed_then_ok": bytes([FROM_RECEIVER | in_pieces(3)])
    + fast_answer(1, [(100, hashlib.sha256(bytes(100)).digest()), (0, NO_DIGEST)]) + verdict(1, ""),
    "declined": bytes([FROM_RECEIVER]) + fast_answer(2, []),
    "mismatch": bytes([FROM_RECEIVER | in_pieces(2)]) + fast_answer(1, [(0, NO_DIGEST)]) + verdict(2, "不符"),
    "hostile_lengths": bytes([FROM_SENDER]) + bytes([1]) + be((1 << 20) + 1, 4),
    "hostile_path": bytes([FROM_SENDER | in_pieces(1)]) + fast_offer([(b"a/../\xc0\xaf", 1, 0)]),
    "overflowing_sizes": bytes([FROM_SENDER]) + fast_offer([(b"a", (1 << 63) - 1, 0), (b"b", 1, 0)], (1 << 63) - 1),
    "version_2_continued_and_restarted": bytes([FROM_SENDER | in_pieces(2)])
    + fast_offer([(b"d/a", 3, 0), (b"d/b", 2, 0)], version=2)
    + resume_continues(0) + file_digest(0, b"abc") + restart(1) + file_digest(1, b"de"),
    "restart_from_the_receiver": bytes([FROM_RECEIVER]) + restart(0),
    "version_3_holdings_then_kept": bytes([FROM_RECEIVER | in_pieces(2)])
    + holdings([(0, 3, hashlib.sha256(b"abc").digest()), (2, 1, hashlib.sha256(b"x").digest())])
    + fast_answer(1, [(3, hashlib.sha256(b"abc").digest()), (0, NO_DIGEST), (0, NO_DIGEST)]) + verdict(1, ""),
    "version_3_matched": bytes([FROM_SENDER | in_pieces(1)])
    + fast_offer([(b"d/a", 3, 0), (b"d/b", 2, 0)], version=3) + holdings_match([True, False])
    + file_digest(0, b"abc") + b"de" + file_digest(1, b"de"),
    "probe": bytes([FROM_SENDER]) + b"FX" + be(1, 2) + be(0x0102030405060708, 8),
    "probe_answer": bytes([FROM_RECEIVER]) + b"FY" + be(1, 2) + be(0x0102030405060708, 8) + be(6668, 2),
}


# Fast-mode sessions (fast_receiver_fuzzer.cpp, fast_sender_fuzzer.cpp): two
# bytes of settings, then records. For a receiver the first byte holds the
# dialog (bits 0-2), the policy (bits 3-4), an unanswered nonce (bit 5) and
# another dialog shown (bit 6), the second the limit in 256 bytes; for a
# sender the first holds the file (bits 0-2), no room for it at first
# (bit 3) and whether the receiver's probe answer named version 1 (bit 4)
# or else version 3 (bit 5), the second the nonce.
SUGGESTED, FIXED, CANCELLED, MISSING_FOLDER, BEING_SENT, STOPPED, SLOW_USER, DIALOG_FAILS = range(8)
ADMIT, DECLINE, BUSY, LIMIT = range(4)
UNANSWERED_NONCE, CHOICE_PENDING = 0x20, 0x40
EMPTY_FILE, ONE_BYTE, SMALL_FILE, TWO_PIECES, PROC_FILE, MISSING_FILE = range(6)
NO_ROOM, ANSWERED_VERSION_1, ANSWERED_VERSION_3 = 0x08, 0x10, 0x20
MS, TENTH, SECOND, MINUTE = range(4)


def receiver(dialog=SUGGESTED, policy=ADMIT, flags=0, limit=0):
    return bytes([dialog | policy << 3 | flags, limit])


def sender(file, flags=0, nonce=0x5A):
    return bytes([file | flags, nonce])


def chunk(data, repeat_power=0):
    """The bytes arrive 2**repeat_power times in a row."""
    return bytes([repeat_power << 2]) + struct.pack("<H", len(data)) + data


def clock(amount, unit):
    return bytes([1 | (amount - 1) << 2 | unit << 6])


def closed():
    return bytes([2])


def room(units_of_4k=0):
    """The connection takes that many 4 KiB more; 0: everything."""
    return bytes([3 | units_of_4k << 2])


def session_offer(name, data, version=1):
    return fast_offer([(name, len(data), 1_700_000_000_123_456_789)], version=version)


def source_bytes(size):
    """The bytes of the fuzz target's file of `size` bytes (its pattern())."""
    return bytes((i * 7 + size + i // 251) & 0xFF for i in range(size))


def planted_bytes(count):
    """What the fuzz target leaves in a set's partial file before the offer (its pattern(count, 77))."""
    return bytes((i * 7 + 77 + i // 251) & 0xFF for i in range(count))


def older_file_bytes():
    """What the fixed-name dialog finds at the chosen path (its pattern(300, 55))."""
    return bytes((i * 7 + 55 + i // 251) & 0xFF for i in range(300))


def answer_holding(held):
    return fast_answer(1, [(len(held), hashlib.sha256(held).digest())])


def whole_reception(data, name="報告.txt".encode()):
    return session_offer(name, data) + data + file_digest(0, data)


FILE_DATA = content(5000, 11)
# 1 MiB as 256 copies of one 4 KiB piece.
REPEATED_PIECE = content(4096, 3)
REPEATED_DATA = REPEATED_PIECE * 256
ACCEPTED = fast_answer(1, [(0, NO_DIGEST)])

FAST_RECEIVER = {
    "receive_whole": receiver() + chunk(whole_reception(FILE_DATA)),
    "receive_in_pieces": receiver(FIXED)
    + chunk(session_offer(b"d/a.bin", FILE_DATA)[:7]) + chunk(session_offer(b"d/a.bin", FILE_DATA)[7:])
    + chunk(FILE_DATA[:1000]) + clock(3, SECOND) + clock(2, SECOND) + chunk(FILE_DATA[1000:])
    + chunk(file_digest(0, FILE_DATA)[:20]) + clock(5, TENTH) + chunk(file_digest(0, FILE_DATA)[20:]),
    "receive_repeated_mib": receiver(FIXED)
    + chunk(session_offer(b"mib.bin", REPEATED_DATA)) + chunk(REPEATED_PIECE, 8)
    + chunk(file_digest(0, REPEATED_DATA)),
    "receive_empty_file": receiver() + chunk(whole_reception(b"", b"empty")),
    "receive_wrong_digest": receiver() + chunk(session_offer(b"x.bin", FILE_DATA) + FILE_DATA + file_digest(0, b"other")),
    "receive_over_limit": receiver(FIXED, LIMIT, limit=4) + chunk(whole_reception(FILE_DATA)),
    "receive_declined": receiver(policy=DECLINE) + chunk(whole_reception(FILE_DATA)),
    "receive_busy": receiver(flags=CHOICE_PENDING) + chunk(whole_reception(FILE_DATA)),
    "receive_cancelled": receiver(CANCELLED) + chunk(whole_reception(FILE_DATA)),
    "receive_missing_folder": receiver(MISSING_FOLDER) + chunk(whole_reception(FILE_DATA)),
    "receive_over_file_being_sent": receiver(BEING_SENT) + chunk(whole_reception(FILE_DATA)),
    "receive_stopped_while_choosing": receiver(STOPPED) + chunk(whole_reception(FILE_DATA)),
    "receive_slow_user": receiver(SLOW_USER) + chunk(session_offer(b"s.bin", FILE_DATA)) + clock(12, SECOND)
    + chunk(FILE_DATA + file_digest(0, FILE_DATA)),
    "receive_dialog_fails": receiver(DIALOG_FAILS) + chunk(whole_reception(FILE_DATA)),
    "receive_unanswered_nonce": receiver(flags=UNANSWERED_NONCE) + chunk(whole_reception(FILE_DATA)),
    "receive_several_files": receiver() + chunk(fast_offer([(b"a", 1, 0), (b"b", 1, 0)]) + b"ab"),
    "receive_closed_midway": receiver() + chunk(session_offer(b"c.bin", FILE_DATA) + FILE_DATA[:3000]) + closed(),
    "receive_late_offer": receiver() + clock(6, SECOND) + chunk(whole_reception(FILE_DATA)),
    "receive_version_2": receiver() + chunk(session_offer(b"v2.bin", FILE_DATA, 2) + FILE_DATA
                                            + file_digest(0, FILE_DATA)),
    "receive_version_3": receiver() + chunk(session_offer(b"v3.bin", FILE_DATA, 3) + FILE_DATA),
    "receive_restart_of_an_empty_file": receiver() + chunk(session_offer(b"e", b"", 2) + restart(0)),
    # A set of one file whose partial file holds 64 bytes (limit 4: 4 * 16)
    # that are not the sender's: a Restart and the whole file; or that are:
    # a Continue and the rest; a sender of version 1 sends the rest at once.
    "receive_set_restarted": receiver(FIXED, limit=4)
    + chunk(session_offer(b"d/a.bin", FILE_DATA, 2) + restart(0) + FILE_DATA + file_digest(0, FILE_DATA)),
    # A Restart's digest covers only what followed it: one that counts the
    # held bytes too differs.
    "receive_set_restarted_digest_counts_held": receiver(FIXED, limit=4)
    + chunk(session_offer(b"d/a.bin", FILE_DATA, 2) + restart(0) + FILE_DATA
            + file_digest(0, planted_bytes(64) + FILE_DATA)),
    "receive_set_continued": receiver(FIXED, limit=4)
    + chunk(session_offer(b"d/a.bin", FILE_DATA, 2) + resume_continues(0)) + chunk(FILE_DATA[64:])
    + chunk(file_digest(0, planted_bytes(64) + FILE_DATA[64:])),
    "receive_set_version_1": receiver(SUGGESTED, limit=4)
    + chunk(session_offer(b"d/e/a.bin", FILE_DATA) + FILE_DATA[64:] + file_digest(0, planted_bytes(64) + FILE_DATA[64:])),
    "receive_set_whole_held_restarted": receiver(FIXED, limit=4)
    + chunk(session_offer(b"d/s.bin", FILE_DATA[:64], 2) + restart(0)[:3]) + chunk(restart(0)[3:] + FILE_DATA[:64])
    + chunk(file_digest(0, FILE_DATA[:64])),
    "receive_set_restart_after_the_bytes": receiver(FIXED, limit=4)
    + chunk(session_offer(b"d/a.bin", FILE_DATA, 2) + resume_continues(0) + FILE_DATA[64:] + restart(0)),
    "receive_set_restart_over_the_limit": receiver(FIXED, LIMIT, limit=4)
    + chunk(session_offer(b"d/a.bin", FILE_DATA, 2) + restart(0) + FILE_DATA + file_digest(0, FILE_DATA)),
    # One file saved through the save dialog, whose partial file beside the
    # chosen path holds 64 bytes: a Continue and the rest, or a Restart and
    # the whole file; a sender of version 1 that sends part of the rest and
    # leaves (the partial stays), or leaves at once (it goes); and a file
    # that replaces the older one at the chosen path, or does not when its
    # digest differs.
    "receive_file_continued": receiver(SUGGESTED, limit=4)
    + chunk(session_offer(b"r.bin", FILE_DATA, 2) + resume_continues(0) + FILE_DATA[64:])
    + chunk(file_digest(0, planted_bytes(64) + FILE_DATA[64:])),
    "receive_file_restarted": receiver(FIXED, limit=4)
    + chunk(session_offer(b"r.bin", FILE_DATA, 2) + restart(0)) + chunk(FILE_DATA + file_digest(0, FILE_DATA)),
    "receive_file_broken_off": receiver(SUGGESTED, limit=4)
    + chunk(session_offer(b"r.bin", FILE_DATA) + FILE_DATA[64:2000]) + closed(),
    "receive_file_held_then_left": receiver(SUGGESTED, limit=4) + chunk(session_offer(b"r.bin", FILE_DATA)) + closed(),
    "receive_file_replaces_older": receiver(FIXED) + chunk(whole_reception(FILE_DATA)),
    "receive_file_differs_from_older": receiver(FIXED)
    + chunk(session_offer(b"x.bin", FILE_DATA) + FILE_DATA + file_digest(0, b"other")),
    "receive_second_offer": receiver() + chunk(whole_reception(FILE_DATA)[:-41] + session_offer(b"again", b"")),
    # Version 3: the receiver names its partial (64 bytes) or the older file
    # at the chosen path (of the offered size) before it answers; the match
    # says whose they are: a partial resumed or started over, a file kept
    # as it is (only its digest comes) or replaced, a kept file whose digest
    # differs, a set of one resumed, a match for other holdings, and a
    # sender that leaves, or sends no match in time, before the answer.
    "receive_v3_partial_matched": receiver(SUGGESTED, limit=4)
    + chunk(session_offer(b"r.bin", FILE_DATA, 3)) + chunk(holdings_match([True]) + FILE_DATA[64:])
    + chunk(file_digest(0, planted_bytes(64) + FILE_DATA[64:])),
    "receive_v3_partial_not_matched": receiver(SUGGESTED, limit=4)
    + chunk(session_offer(b"r.bin", FILE_DATA, 3) + holdings_match([False]) + FILE_DATA + file_digest(0, FILE_DATA)),
    "receive_v3_kept_whole": receiver(FIXED, limit=4)
    + chunk(session_offer(b"k.bin", content(300, 1), 3)) + chunk(holdings_match([True]))
    + chunk(file_digest(0, older_file_bytes())),
    "receive_v3_whole_replaced": receiver(FIXED)
    + chunk(session_offer(b"k.bin", content(300, 1), 3) + holdings_match([False]) + content(300, 1)
            + file_digest(0, content(300, 1))),
    "receive_v3_kept_digest_differs": receiver(FIXED, limit=4)
    + chunk(session_offer(b"k.bin", content(300, 1), 3) + holdings_match([True]) + file_digest(0, b"other")),
    "receive_v3_set_matched": receiver(FIXED, limit=4)
    + chunk(session_offer(b"d/a.bin", FILE_DATA, 3) + holdings_match([True]) + FILE_DATA[64:])
    + chunk(file_digest(0, planted_bytes(64) + FILE_DATA[64:])),
    "receive_v3_match_for_two": receiver(FIXED, limit=4)
    + chunk(session_offer(b"r.bin", FILE_DATA, 3) + holdings_match([True, True])),
    "receive_v3_left_before_match": receiver(FIXED) + chunk(session_offer(b"k.bin", content(300, 1), 3)) + closed(),
    "receive_v3_no_match_in_time": receiver(SUGGESTED, limit=4) + chunk(session_offer(b"r.bin", FILE_DATA, 3))
    + clock(31, SECOND) + chunk(holdings_match([True])),
}

FAST_SENDER = {
    "send_completed": sender(SMALL_FILE) + chunk(ACCEPTED + verdict(1, "")),
    "send_empty_file": sender(EMPTY_FILE) + chunk(ACCEPTED) + chunk(verdict(1, "好")),
    "send_one_byte_then_close": sender(ONE_BYTE) + chunk(ACCEPTED) + closed(),
    "send_pieces_as_room_comes": sender(TWO_PIECES, NO_ROOM) + chunk(ACCEPTED) + room(16) + clock(2, SECOND)
    + room(32) + room(1) + room(0) + chunk(verdict(1, "")),
    "send_proc_file": sender(PROC_FILE, NO_ROOM) + chunk(ACCEPTED) + room(1) + room(0) + chunk(verdict(1, "")),
    "send_missing_file": sender(MISSING_FILE) + chunk(ACCEPTED),
    "send_refused": sender(SMALL_FILE) + chunk(fast_answer(2, [])),
    "send_busy": sender(TWO_PIECES) + chunk(fast_answer(3, [])),
    "send_mismatch": sender(SMALL_FILE) + chunk(ACCEPTED) + chunk(verdict(2, "不符")),
    "send_write_error": sender(TWO_PIECES, NO_ROOM) + chunk(ACCEPTED) + room(8) + chunk(verdict(3, "")),
    "send_stopped_by_receiver": sender(SMALL_FILE) + chunk(ACCEPTED) + chunk(verdict(4, "over the size")),
    "send_early_verdict": sender(TWO_PIECES, NO_ROOM) + chunk(ACCEPTED + verdict(1, "")),
    "send_resumed": sender(SMALL_FILE) + chunk(fast_answer(1, [(100, hashlib.sha256(FILE_DATA[:100]).digest())])),
    # Held bytes that are not the file's: a Restart and the whole file, or
    # with version 1 a failure before any byte of it.
    "send_restarted": sender(SMALL_FILE) + chunk(answer_holding(b"z" * 100)) + chunk(verdict(1, "")),
    "send_restarted_whole_held": sender(TWO_PIECES, NO_ROOM) + chunk(answer_holding(b"z" * (256 * 1024 + 3)))
    + room(32) + room(0) + chunk(verdict(1, "")),
    "send_proc_file_held": sender(PROC_FILE) + chunk(answer_holding(b"Linux")) + chunk(verdict(1, "")),
    "send_held_differ_version_1": sender(SMALL_FILE, ANSWERED_VERSION_1) + chunk(answer_holding(b"z" * 100)),
    "send_continued": sender(SMALL_FILE) + chunk(answer_holding(source_bytes(5000)[:100])) + chunk(verdict(1, "")),
    "send_continued_version_1": sender(SMALL_FILE, ANSWERED_VERSION_1)
    + chunk(answer_holding(source_bytes(5000)[:100])) + chunk(verdict(1, "")),
    "send_silent_receiver": sender(SMALL_FILE) + clock(29, SECOND) + clock(2, SECOND) + chunk(ACCEPTED)
    + clock(9, SECOND) + clock(2, SECOND),
    # Version 3: the receiver names what it holds before it answers; the
    # sender's match says whose the bytes are, and the answer resumes only
    # from bytes found to be the sender's: a file kept whole (only its
    # digest goes), a partial continued, one that differs (the whole file
    # goes), an answer that resumes from bytes never named, Holdings that
    # name no entry of the offer, and the refusals and verdict of version 3.
    "send_v3_kept_whole": sender(SMALL_FILE, ANSWERED_VERSION_3)
    + chunk(holdings([(0, 5000, hashlib.sha256(source_bytes(5000)).digest())]))
    + chunk(answer_holding(source_bytes(5000))) + chunk(verdict(1, "")),
    "send_v3_partial_continued": sender(TWO_PIECES, ANSWERED_VERSION_3 | NO_ROOM)
    + chunk(holdings([(0, 100, hashlib.sha256(source_bytes(256 * 1024 + 3)[:100]).digest())])
            + answer_holding(source_bytes(256 * 1024 + 3)[:100])) + room(16) + room(0) + chunk(verdict(1, "")),
    "send_v3_held_differ": sender(SMALL_FILE, ANSWERED_VERSION_3)
    + chunk(holdings([(0, 100, hashlib.sha256(b"z" * 100).digest())])) + chunk(ACCEPTED) + chunk(verdict(1, "")),
    "send_v3_proc_file_held": sender(PROC_FILE, ANSWERED_VERSION_3)
    + chunk(holdings([(0, 5, hashlib.sha256(b"Linux").digest())]) + ACCEPTED + verdict(1, "")),
    "send_v3_unnamed_resume": sender(SMALL_FILE, ANSWERED_VERSION_3) + chunk(answer_holding(source_bytes(5000)[:100])),
    "send_v3_holdings_of_no_entry": sender(SMALL_FILE, ANSWERED_VERSION_3)
    + chunk(holdings([(1, 10, hashlib.sha256(b"x").digest())]) + ACCEPTED),
    "send_v3_holdings_to_version_2": sender(SMALL_FILE)
    + chunk(holdings([(0, 100, hashlib.sha256(source_bytes(5000)[:100]).digest())])),
    "send_v3_exists": sender(SMALL_FILE, ANSWERED_VERSION_3) + chunk(fast_answer(4, [])),
    "send_v3_no_space": sender(ONE_BYTE, ANSWERED_VERSION_3) + chunk(fast_answer(5, [])),
    "send_v3_unknown_status": sender(SMALL_FILE, ANSWERED_VERSION_3) + chunk(fast_answer(9, [])),
    "send_v3_disk_full": sender(TWO_PIECES, ANSWERED_VERSION_3 | NO_ROOM) + chunk(ACCEPTED) + room(8)
    + chunk(verdict(5, "磁碟已滿")),
    "send_v3_unknown_verdict": sender(SMALL_FILE, ANSWERED_VERSION_3) + chunk(ACCEPTED + verdict(7, "")),
}


def write(target, seeds):
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in seeds.items():
        (folder / name).write_bytes(data)


write("receiving_side_fuzzer", RECEIVING_SIDE)
write("wire_fuzzer", WIRE)
# The short code's exchange (code_opening_fuzzer.cpp): bit 0 of the control:
# the accepting side; bits 1-7 as above.
CONNECTING, ACCEPTING = 0, 1


def code_frame(kind, body):
    return frame(kind, body)


def commitment(nonce):
    label = b"udpfiletransfer code commitment"
    return hashlib.sha256(be(len(label), 4) + label + be(len(nonce), 4) + nonce).digest()


RA = bytes(range(32))
CODE_OPENING = {
    "connecting_nonce": bytes([CONNECTING]) + code_frame(0x42, bytes(32)),
    "connecting_wrong_length": bytes([CONNECTING | in_pieces(1)]) + frame(0x42, bytes(31)),
    "accepting_then_offer": bytes([ACCEPTING | in_pieces(2)])
    + code_frame(0x41, commitment(RA)) + code_frame(0x43, RA)
    + fast_offer([("報告.txt".encode(), 5, -1)], version=3),
    "accepting_false_reveal": bytes([ACCEPTING]) + code_frame(0x41, commitment(RA))
    + code_frame(0x43, bytes(32)),
    "accepting_offer_too_early": bytes([ACCEPTING]) + fast_offer([(b"a", 1, 0)]),
}

write("fast_wire_fuzzer", FAST_WIRE)
write("code_opening_fuzzer", CODE_OPENING)
write("fast_receiver_fuzzer", FAST_RECEIVER)
write("fast_sender_fuzzer", FAST_SENDER)
