"""Write batches as an OP_MSG carries them: a field given twice (two sequences of one name, or the
body and a sequence) is refused instead of being run on part of what was sent, and a batch without
statements is refused instead of being answered as a success."""

import struct

import bson
import pytest

from wire_harness import MORE_TO_COME, RawConnection


def op_msg(body, sections, request_id, flags=0):
    data = struct.pack("<I", flags) + b"\x00" + bson.encode(body)
    for identifier, docs in sections:
        payload = identifier.encode() + b"\x00" + b"".join(bson.encode(d) for d in docs)
        data += b"\x01" + struct.pack("<i", 4 + len(payload)) + payload
    return struct.pack("<iiii", 16 + len(data), request_id, 0, 2013) + data


TWICE = {
    "sequence twice": ({"insert": "q", "$db": "app"}, [("documents", [{"_id": 1}]), ("documents", [{"_id": 2}])],
                       "duplicate document sequence 'documents'"),
    "body and sequence": ({"insert": "q", "documents": [{"_id": 1}], "$db": "app"},
                          [("documents", [{"_id": 2}])],
                          "field 'documents' is given both in the body and as a document sequence"),
    "update both ways": ({"update": "q", "updates": [{"q": {}, "u": {"$set": {"x": 1}}}], "$db": "app"},
                         [("updates", [{"q": {}, "u": {"$set": {"y": 1}}}])],
                         "field 'updates' is given both in the body and as a document sequence"),
}


@pytest.mark.parametrize("case", TWICE)
def test_a_field_given_twice_is_refused_and_nothing_runs(server, mongo, case):
    body, sections, text = TWICE[case]
    mongo.app.q.insert_one({"_id": 0})
    with RawConnection(server.port) as conn:
        conn.send(op_msg(body, sections, 41))
        reply = conn.reply()
        assert reply.response_to == 41
        assert reply.doc == {"ok": 0, "errmsg": text, "code": 2, "codeName": "BadValue"}
        # With moreToCome nothing answers; the next request gets the next reply.
        conn.send(op_msg(body, sections, 42, flags=MORE_TO_COME))
        assert conn.command({"ping": 1, "$db": "admin"}, 43).response_to == 43
    assert list(mongo.app.q.find()) == [{"_id": 0}]


@pytest.mark.parametrize("body, sections", [
    ({"insert": "q", "$db": "app"}, []),
    ({"insert": "q", "$db": "app"}, [("document", [{"_id": 1}])]),  # a misspelt sequence
    ({"insert": "q", "documents": [], "$db": "app"}, []),
    ({"update": "q", "updates": [], "$db": "app"}, []),
    ({"delete": "q", "$db": "app"}, []),
])
def test_a_write_batch_without_statements_is_refused(server, body, sections):
    with RawConnection(server.port) as conn:
        conn.send(op_msg(body, sections, 7))
        reply = conn.reply().doc
    assert (reply["ok"], reply["codeName"]) == (0, "InvalidLength")
    assert reply["errmsg"] == "Write batch sizes must be between 1 and 100000. Got 0 operations."
