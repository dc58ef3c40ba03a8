"""Wire message codec as Python sees it: OP_MSG, OP_QUERY, OP_REPLY, OP_COMPRESSED."""

import random
import struct
import zlib

import bson
import pytest

import nimbat._nimbat_core as core
from support import run_python

MAX = core.MAX_MESSAGE_SIZE


def header(length, request_id, response_to, op_code):
    return struct.pack("<iiii", length, request_id, response_to, op_code)


def op_msg(flags, *sections, length=None):
    body = struct.pack("<I", flags) + b"".join(sections)
    return header(16 + len(body) if length is None else length, 5, 0, 2013) + body


def kind0(doc):
    return b"\x00" + bson.encode(doc)


def kind1(identifier, docs, size=None):
    payload = identifier.encode() + b"\x00" + b"".join(bson.encode(d) for d in docs)
    return b"\x01" + struct.pack("<i", 4 + len(payload) if size is None else size) + payload


def op_compressed(original, declared, compressor, payload):
    body = struct.pack("<iiB", original, declared, compressor) + payload
    return header(16 + len(body), 9, 3, 2012) + body


def test_encode_msg_round_trip_with_checksum_and_a_flipped_byte():
    data = core.encode_msg(1, 0, {"ping": 1}, True)
    assert len(data) == 21 + len(bson.encode({"ping": 1})) + 4
    head, flags, body, sequences = core.decode_msg(data)
    assert (head.length, head.request_id, head.response_to, head.op_code) == (len(data), 1, 0, 2013)
    assert flags == 1 and body == {"ping": 1} and sequences == {}
    damaged = bytearray(data)
    damaged[26] ^= 0x01  # inside the document
    with pytest.raises(core.ChecksumMismatch) as info:
        core.decode_msg(bytes(damaged))
    assert isinstance(info.value, core.ProtocolError)
    stored = struct.unpack("<I", data[-4:])[0]
    assert str(info.value).startswith(f"CRC-32C mismatch: expected 0x{stored:08x}, got 0x")


def test_encode_msg_without_checksum_matches_the_layout():
    data = core.encode_msg(7, 3, {"a": "b"})
    assert data == header(len(data), 7, 3, 2013) + b"\x00\x00\x00\x00" + kind0({"a": "b"})


def test_decode_msg_sections():
    assert core.decode_msg(op_msg(0))[2:] == (None, {})
    data = op_msg(2, kind1("documents", [{"x": 1}, {"y": 3}]), kind1("other", []), kind0({"b": 2}))
    head, flags, body, sequences = core.decode_msg(data)
    assert flags == 2 and body == {"b": 2}
    assert sequences == {"documents": [{"x": 1}, {"y": 3}], "other": []}
    assert list(sequences) == ["documents", "other"]
    # A second body would be a second command in the message: refused, not one of them dropped.
    with pytest.raises(core.ProtocolError, match="an OP_MSG holds more than one body section"):
        core.decode_msg(op_msg(0, kind0({"a": 1}), kind0({"b": 2})))


@pytest.mark.parametrize(
    "data, text",
    [
        (b"\x00" * 15, "message too short for header"),
        (b"\x00" * 19, "message too short for OP_MSG flags"),
        (op_msg(1, length=100), "invalid message length for checksum"),
        (op_msg(0, kind1("x", [], size=4)), "missing null terminator in Kind 1 identifier"),
        (op_msg(0, b"\x01\x09\x00"), "truncated Kind 1 section header"),
        (op_msg(0, b"\x05"), "unknown OP_MSG section kind: 5"),
        (op_msg(0, length=40), "truncated OP_MSG sections"),
        (op_msg(0, kind0({"a": 1}), length=-1), "truncated OP_MSG sections"),
        (op_msg(0, b"\x00\x04\x00\x00\x00"), "BSON decode error: ValueError: BSON document length 4 is too small"),
    ],
)
def test_decode_msg_refusals(data, text):
    with pytest.raises(core.ProtocolError) as info:
        core.decode_msg(data)
    assert type(info.value) is core.ProtocolError
    assert str(info.value) == text


def test_kind1_size_that_runs_past_the_data_is_a_protocol_error():
    for size in (3, 1000):
        with pytest.raises(core.ProtocolError):
            core.decode_msg(op_msg(0, kind1("x", [], size=size)))


def test_a_document_that_runs_past_its_own_section_is_refused():
    # Bytes follow in the message, so only the section's own end can stop the document.
    doc = bson.encode({"x": 1})
    short = kind1("x", [{"x": 1}], size=4 + 2 + len(doc) - 3)
    with pytest.raises(core.ProtocolError):
        core.decode_msg(op_msg(0, short, kind0({"ping": 1})))
    # Nor may a body run past the end the message length gives.
    with pytest.raises(core.ProtocolError):
        core.decode_msg(op_msg(0, kind0({"ping": 1}), length=16 + 4 + 1 + 10))


def test_bson_errors_name_the_inner_exception():
    bad = bytearray(kind0({"a": 1}))
    bad[5] = 0x42  # unknown element kind
    with pytest.raises(core.ProtocolError) as info:
        core.decode_msg(op_msg(0, bytes(bad)))
    assert str(info.value).startswith("BSON decode error: ValueError: BSON decode error: ")
    with pytest.raises(core.ProtocolError) as info:
        core.encode_msg(1, 0, {1: "not a str key"})
    assert str(info.value).startswith("BSON encode error: TypeError: ")
    assert isinstance(info.value.__cause__, TypeError)


def test_argument_types():
    with pytest.raises(TypeError, match="argument 'data'"):
        core.decode_msg(bytearray(20))
    with pytest.raises(TypeError, match="argument 'doc'"):
        core.encode_msg(1, 0, [])
    with pytest.raises(TypeError, match="argument 'include_checksum'"):
        core.encode_msg(1, 0, {}, 1)
    with pytest.raises(OverflowError):
        core.encode_msg(2**31, 0, {})
    with pytest.raises(OverflowError):
        core.encode_reply(1, 0, [], cursor_id=2**63)


def test_decode_header():
    h = core.decode_header(header(100, -1, 2, 2004) + b"rest")
    assert (h.length, h.request_id, h.response_to, h.op_code) == (100, -1, 2, 2004)
    with pytest.raises(core.ProtocolError, match="message too short for header"):
        core.decode_header(b"\x00" * 15)
    with pytest.raises(TypeError):
        core.MsgHeader()
    with pytest.raises(AttributeError):
        h.length = 1


def op_query(name, skip, limit, query, selector=None):
    body = struct.pack("<i", 4) + name.encode() + b"\x00" + struct.pack("<ii", skip, limit) + bson.encode(query)
    if selector is not None:
        body += bson.encode(selector)
    return header(16 + len(body), 11, 0, 2004) + body


def test_decode_query_ignores_the_field_selector():
    plain = core.decode_query(op_query("admin.$cmd", 0, -1, {"isMaster": 1}))
    selected = core.decode_query(op_query("admin.$cmd", 0, -1, {"isMaster": 1}, {"x": 1}))
    assert plain[1:] == selected[1:] == (4, "admin.$cmd", 0, -1, {"isMaster": 1})
    assert plain[0].op_code == 2004


@pytest.mark.parametrize(
    "data, text",
    [
        (header(20, 0, 0, 2004)[:18], "truncated OP_QUERY flags"),
        (header(22, 0, 0, 2004) + b"\x00\x00\x00\x00ab", "missing null in collection name"),
        (header(26, 0, 0, 2004) + b"\x00\x00\x00\x00a\x00\x01\x02\x03", "truncated OP_QUERY skip/limit"),
        (header(30, 0, 0, 2004) + b"\x00\x00\x00\x00\xff\x00" + b"\x00" * 8, "invalid UTF-8: invalid utf-8 sequence at byte offset 0"),
    ],
)
def test_decode_query_refusals(data, text):
    with pytest.raises(core.ProtocolError) as info:
        core.decode_query(data)
    assert str(info.value) == text


def test_encode_reply_layout_and_defaults():
    docs = [{"ok": 1.0}, {"n": 2}]
    data = core.encode_reply(3, 4, docs)
    payload = b"".join(bson.encode(d) for d in docs)
    assert data == header(36 + len(payload), 3, 4, 1) + struct.pack("<iqii", 0, 0, 0, 2) + payload
    data = core.encode_reply(3, 4, docs, cursor_id=2**40, starting_from=5, response_flags=8)
    assert struct.unpack("<iqii", data[16:36]) == (8, 2**40, 5, 2)
    with pytest.raises(core.ProtocolError, match="^encode_reply: each doc must be a dict$"):
        core.encode_reply(1, 0, [{"a": 1}, [1]])


def random_message(rng, size):
    body = bytes(rng.getrandbits(8) if i % 3 else 0x61 for i in range(size))
    return header(16 + size, rng.randrange(-(2**31), 2**31), rng.randrange(2**31), 2013) + body


@pytest.mark.parametrize("compressor_id", [0, 1, 2, 3])
def test_compressed_round_trip_is_exact(compressor_id):
    rng = random.Random(compressor_id)
    for size in [0, 1, 100, 65536, 65537] + [rng.randrange(1 << 20) for _ in range(3)] + [1 << 20]:
        message = random_message(rng, size)
        packed = core.encode_compressed(message, compressor_id)
        assert struct.unpack("<iiB", packed[16:25]) == (2013, size, compressor_id)
        assert core.decode_compressed(packed) == message


def test_zlib_payload_is_a_standard_zlib_stream():
    message = header(16 + 5000, 1, 0, 2013) + b"z" * 5000
    packed = core.encode_compressed(message, 2)
    assert zlib.decompress(packed[25:]) == message[16:]
    # and a stream from another zlib (at another level) decodes
    unpacked = core.decode_compressed(op_compressed(2013, 5000, 2, zlib.compress(b"z" * 5000, 9)))
    assert unpacked == header(16 + 5000, 9, 3, 2013) + b"z" * 5000


def test_declared_size_limit():
    accepted = core.decode_compressed(op_compressed(2013, MAX, 2, zlib.compress(bytes(MAX))))
    assert len(accepted) == 16 + MAX
    with pytest.raises(core.ProtocolError, match=f"^declared uncompressed size {MAX + 1} exceeds limit {MAX}$"):
        core.decode_compressed(op_compressed(2013, MAX + 1, 2, zlib.compress(bytes(MAX + 1))))


def test_noop_keeps_the_payload_and_the_original_opcode():
    out = core.decode_compressed(op_compressed(2004, 3, 0, b"abc"))
    assert out == header(19, 9, 3, 2004) + b"abc"
    # Its bytes are the body: a size that says otherwise is refused.
    with pytest.raises(core.ProtocolError, match="^noop decompressed size 3 != declared 12345$"):
        core.decode_compressed(op_compressed(2004, 12345, 0, b"abc"))


@pytest.mark.parametrize("compressor_id, name", [(1, "snappy"), (2, "zlib"), (3, "zstd")])
def test_size_one_byte_off_is_refused(compressor_id, name):
    packed = core.encode_compressed(header(16 + 3000, 1, 0, 2013) + b"q" * 3000, compressor_id)
    for declared in (2999, 3001):
        bad = packed[:20] + struct.pack("<i", declared) + packed[24:]
        with pytest.raises(core.ProtocolError, match=f"^{name} decompressed size \\d+ != declared {declared}$"):
            core.decode_compressed(bad)


def test_nested_compression_and_unknown_compressors_are_refused():
    inner = core.encode_compressed(header(20, 1, 0, 2013) + b"\x00" * 4, 0)
    outer = core.encode_compressed(inner, 2)
    with pytest.raises(core.ProtocolError, match="may not hold another OP_COMPRESSED"):
        core.decode_compressed(outer)
    with pytest.raises(core.ProtocolError, match="^unknown compressor id: 7$"):
        core.decode_compressed(op_compressed(2013, 0, 7, b""))
    with pytest.raises(core.ProtocolError, match="^unknown compressor id: -1$"):
        core.encode_compressed(header(16, 1, 0, 2013), -1)
    with pytest.raises(core.ProtocolError, match="^truncated OP_COMPRESSED header$"):
        core.decode_compressed(b"\x00" * 24)


def test_snappy_claiming_four_gibibytes_allocates_nothing_of_it():
    # A fresh interpreter, so that the peak resident size measures this decode alone.
    script = """
import resource, struct, nimbat._nimbat_core as core
def frame(declared, payload):
    body = struct.pack("<iiB", 2013, declared, 1) + payload
    return struct.pack("<iiii", 16 + len(body), 1, 0, 2012) + body
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
for declared, preamble in [(0x3000000, b"\\x80\\x80\\x80\\x80\\x10"), (0x3000000, b"\\xff\\xff\\xff\\xff\\x0f")]:
    try:
        core.decode_compressed(frame(declared, preamble + b"\\x00" * 64))
    except core.ProtocolError as e:
        print(e)
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
"""
    out = run_python(script, capture_output=True, text=True, check=True).stdout.splitlines()
    assert out[0] == "snappy decompression error: invalid length preamble"
    assert out[1] == "snappy decompressed size 4294967295 != declared 50331648"
    assert int(out[2]) < 64  # MiB of peak growth


def test_available_compressors():
    assert core.available_compressors() == ["snappy", "zlib", "zstd"]
    with pytest.raises(TypeError):
        core.available_compressors(1)
