"""Error replies and the namespace rules."""

import pytest

import nimbat._nimbat_core as core


def test_make_error_builds_the_exact_reply():
    reply = core.make_error("DuplicateKey", "x")
    assert reply == {"ok": 0, "errmsg": "x", "code": 11000, "codeName": "DuplicateKey"}
    assert list(reply) == ["ok", "errmsg", "code", "codeName"]
    assert type(reply["ok"]) is int
    assert core.make_error("DuplicateKey", "x") is not reply


@pytest.mark.parametrize(
    "name, code",
    [("BadValue", 2), ("Unauthorized", 13), ("CursorNotFound", 43), ("InvalidNamespace", 73),
     ("CommandNotSupported", 115), ("DocumentValidationFailure", 121), ("NotPrimaryOrSecondary", 13436),
     # Names the server answers with outside its refusals: the builder by name knows them too.
     ("MaxTimeMSExpired", 50), ("ExceededTimeLimit", 50), ("WriteConflict", 112), ("NoSuchTransaction", 251),
     ("TooManyLogicalSessions", 261), ("Interrupted", 11601)],
)
def test_known_code_names(name, code):
    assert core.make_error(name, "m") == {"ok": 0, "errmsg": "m", "code": code, "codeName": name}


@pytest.mark.parametrize("name", ["duplicatekey", "NoSuchThing", "", "InternalError"])
def test_other_names_are_internal_errors(name):
    assert core.make_error(name, "why") == {"ok": 0, "errmsg": "why", "code": 1, "codeName": "InternalError"}


def test_error_response_keeps_code_and_name_as_given():
    assert core.error_response(261, "TooManyLogicalSessions", "full") == {
        "ok": 0, "errmsg": "full", "code": 261, "codeName": "TooManyLogicalSessions"}
    with pytest.raises(OverflowError):
        core.error_response(2**31, "X", "m")
    with pytest.raises(TypeError, match="argument 'message'"):
        core.make_error("BadValue", 5)


def namespace_error(db, coll):
    try:
        core.validate_namespace(db, coll)
    except core.NamespaceError as e:
        assert isinstance(e, ValueError)
        return str(e)
    return None


@pytest.mark.parametrize(
    "db, coll, error",
    [
        ("d" * 64, "c", None),
        ("d" * 65, "c", "database name exceeds 64 characters"),
        ("é" * 64, "c", "database name exceeds 64 characters"),
        ("db", "c" * 120, None),
        ("db", "c" * 121, "collection name exceeds 120 characters"),
        ("", "c", 'invalid database name: ""'),
        (" db", "c", 'invalid database name: " db"'),
        ("db\u3000", "c", 'invalid database name: "db\\u{3000}"'),
        ("   ", "c", 'invalid database name: "   "'),
        ("a/b", "c", 'database name contains forbidden characters: "a/b"'),
        ("a\\b", "c", 'database name contains forbidden characters: "a\\\\b"'),
        ("a\x00b", "c", 'database name contains forbidden characters: "a\\0b"'),
        ("a.b", "c", "database name cannot contain '.': \"a.b\""),
        ("$a.b", "c", "database name cannot contain '.': \"$a.b\""),
        ("$a", "c", "database name cannot start with '$': \"$a\""),
        ("db", "$cmd", None),
        ("db", "$external", None),
        ("db", "$cmd.x", "collection name cannot start with '$': \"$cmd.x\""),
        ("db", "$", "collection name cannot start with '$': \"$\""),
        ("db", "system.profile", None),
        ("db", "a.b", None),
        ("db", "a..b", "collection name cannot contain '..': \"a..b\""),
        ("db", "a\tb", None),
        ("db", "\tab", 'invalid collection name: "\\tab"'),
        ("db", "", 'invalid collection name: ""'),
        ("db", 'q"\r\n', 'invalid collection name: "q\\"\\r\\n"'),
        ("db", "x\u200by\x7f/", 'collection name contains forbidden characters: "x\\u{200b}y\\u{7f}/"'),
        ("bad db", "a..b", "collection name cannot contain '..': \"a..b\""),
        ("a.b", "a..b", "database name cannot contain '.': \"a.b\""),
    ],
)
def test_namespace_rules(db, coll, error):
    assert namespace_error(db, coll) == error


def test_validate_namespace_arguments():
    with pytest.raises(TypeError, match="argument 'coll_name'"):
        core.validate_namespace("db", None)
    assert core.validate_namespace(db_name="db", coll_name="c") is None
