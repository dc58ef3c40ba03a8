"""What list cursors may keep: the documents of all of them together are bounded (512 MiB as the
registry counts them), so abandoned cursors cannot fill the server's memory. The documents here
share one 1 MiB string, so the registry counts far more than the test allocates."""

import pytest

import nimbat._nimbat_core as core

MIB_TEXT = "x" * (1 << 20)


def result(mib):
    """A result the registry counts as about `mib` MiB."""
    return [{"_id": i, "p": MIB_TEXT} for i in range(mib)]


def test_new_cursors_push_out_the_least_recently_used_once_the_kept_documents_pass_the_bound():
    registry = core.CursorRegistry()
    first, _ = registry.create("app.c", result(200), 1)
    second, _ = registry.create("app.c", result(200), 1)
    assert registry.get_more(first, 1)[0] == first  # now the second is the least recently used
    third, _ = registry.create("app.c", result(200), 1)
    assert registry.get_more(second, 1) == (None, None)
    assert registry.get_more(first, 1)[0] == first and registry.get_more(third, 1)[0] == third


def test_a_result_too_large_to_keep_is_refused_and_nothing_is_pushed_out():
    registry = core.CursorRegistry()
    kept, _ = registry.create("app.c", result(10), 1)
    with pytest.raises(RuntimeError, match="too large to keep for a cursor"):
        registry.create("app.c", result(600), 1)
    assert registry.get_more(kept, 1)[0] == kept
