"""Names whose implementation is still to come.

Each of them is registered with its final surface and raises NotImplementedError
"<name> is not available yet". The table lists them; when an implementation lands, take its
name out of the table (the test fails until you do, and fails for any name forgotten here).
"""

import inspect

import pytest

import nimbat._nimbat_core as core
from surface import CLASSES, FUNCTIONS

PENDING_FUNCTIONS = set()

PENDING_CLASSES = set()


def placeholder_arguments(signature):
    """None for every parameter that has no default."""
    args, kwargs = [], {}
    for p in signature.parameters.values():
        if p.default is not p.empty or p.kind is p.VAR_KEYWORD:
            continue
        if p.kind is p.KEYWORD_ONLY:
            kwargs[p.name] = None
        else:
            args.append(None)
    return args, kwargs


def raises_not_available(call, name):
    try:
        call()
    except NotImplementedError as e:
        assert str(e) == f"{name} is not available yet"
        return True
    except Exception:
        return False
    return False


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_function_is_pending_exactly_when_listed(name):
    fn = getattr(core, name)
    args, kwargs = placeholder_arguments(inspect.signature(fn))
    assert raises_not_available(lambda: fn(*args, **kwargs), name) == (name in PENDING_FUNCTIONS)


def is_placeholder_class(cls):
    # Placeholder classes carry no instance state at all.
    return cls.__basicsize__ == object.__basicsize__


@pytest.mark.parametrize("name", sorted(CLASSES))
def test_class_is_pending_exactly_when_listed(name):
    cls = getattr(core, name)
    assert is_placeholder_class(cls) == (name in PENDING_CLASSES)
    if name in PENDING_CLASSES and CLASSES[name]["signature"] is not None:
        args, kwargs = placeholder_arguments(inspect.signature(cls))
        assert raises_not_available(lambda: cls(*args, **kwargs), name)


def test_tables_name_only_registered_things():
    assert PENDING_FUNCTIONS <= set(FUNCTIONS)
    assert PENDING_CLASSES <= set(CLASSES)
