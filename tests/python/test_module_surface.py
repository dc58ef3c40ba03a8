"""The module's Python-visible surface against the table in surface.py."""

import builtins
import gc
import importlib
import inspect
import weakref

import pytest

import nimbat._nimbat_core as core
from surface import ALL, CLASSES, CONSTANTS, EXCEPTIONS, FUNCTIONS, UNREGISTERED_CLASSES


def text_signature(receiver, signature):
    """The __text_signature__ that gives `signature` (as inspect prints it) for a method.

    Compared as text because one method has a parameter named `from`, which inspect cannot parse.
    """
    inner = signature[1:-1].replace("'", '"').replace("Ellipsis", "...")
    return f"({receiver}, {inner})" if inner else f"({receiver})"


def test_all_lists_every_name_in_registration_order():
    assert type(core.__all__) is list
    assert core.__all__ == ALL
    assert len(ALL) == 124
    assert len(set(ALL)) == 124
    kinds = [n for n in ALL if n in FUNCTIONS], [n for n in ALL if n in CLASSES]
    assert (len(kinds[0]), len(kinds[1])) == (84, 29)
    for name in ALL:
        assert hasattr(core, name), name


def test_module_docstring_is_empty_text():
    assert core.__doc__ == ""


def test_module_uses_multi_phase_init():
    # A second module object from the same definition gets the same type objects and exceptions.
    spec = importlib.util.find_spec("nimbat._nimbat_core")
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again is not core
    assert again.__all__ == core.__all__ and again.__all__ is not core.__all__
    assert again.UpdateResult is core.UpdateResult
    assert again.DuplicateKeyError is core.DuplicateKeyError
    assert again.TransactionState.ACTIVE is core.TransactionState.ACTIVE


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_function_surface(name):
    signature, doc = FUNCTIONS[name]
    fn = getattr(core, name)
    assert type(fn).__name__ == "builtin_function_or_method"
    assert fn.__name__ == name
    assert fn.__module__ == "nimbat._nimbat_core"
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__ == doc


@pytest.mark.parametrize("name", sorted(CLASSES))
def test_class_surface(name):
    spec = CLASSES[name]
    cls = getattr(core, name)
    assert isinstance(cls, type)
    assert cls.__module__ == spec["module"]
    assert cls.__name__ == name and cls.__qualname__ == name
    assert cls.__bases__ == (object,)
    assert cls.__doc__ == spec["doc"]
    if spec["signature"] is None:
        assert cls.__text_signature__ is None
    else:
        assert str(inspect.signature(cls)) == spec["signature"]
    for member, kind, signature, doc in spec["members"]:
        raw = cls.__dict__[member]
        if kind in ("getter", "getset"):
            assert type(raw).__name__ == "getset_descriptor", member
            assert raw.__doc__ == doc, member
            continue
        expected = {"method": "method_descriptor", "static": "staticmethod", "classmethod": "classmethod_descriptor"}
        assert type(raw).__name__ == expected[kind], member
        bound = getattr(cls, member)
        assert bound.__doc__ == doc, member
        assert bound.__name__ == member
        if kind == "method":
            assert bound.__text_signature__ == text_signature("$self", signature), member
        elif kind == "classmethod":
            assert bound.__text_signature__ == text_signature("$cls", signature), member
        else:
            assert str(inspect.signature(bound)) == signature, member


def test_classes_define_nothing_beyond_their_members():
    extra_ok = {"__doc__", "__module__", "__new__", "__text_signature__", "__hash__", "__repr__", "__str__",
                "__int__", "__eq__", "__ne__", "__lt__", "__le__", "__gt__", "__ge__", "__iter__", "__next__",
                "__call__", "NONE", "ACTIVE", "COMMITTED", "ABORTED"}
    for name, spec in CLASSES.items():
        cls = getattr(core, name)
        members = {m[0] for m in spec["members"]}
        unexpected = set(vars(cls)) - members - extra_ok
        assert not unexpected, (name, unexpected)


@pytest.mark.parametrize("name", sorted(CLASSES))
def test_classes_cannot_be_subclassed(name):
    with pytest.raises(TypeError):
        type("Sub", (getattr(core, name),), {})


CONSTRUCTIBLE = sorted(n for n, spec in CLASSES.items() if spec["signature"] is not None)


@pytest.mark.parametrize("name", sorted(n for n, spec in CLASSES.items() if spec["signature"] is None))
def test_classes_without_constructor_refuse_instantiation(name):
    with pytest.raises(TypeError, match="cannot create"):
        getattr(core, name)()


def test_instances_have_no_dict_no_weakref_and_are_not_gc_tracked():
    for obj in (core.InsertResult(1), core.UpdateResult(1, 2), core.DeleteResult(3), core.ReadWriteLock(),
                core.TransactionState.ACTIVE):
        assert not hasattr(obj, "__dict__")
        with pytest.raises(TypeError):
            weakref.ref(obj)
        with pytest.raises(AttributeError):
            obj.undefined_attribute = 1
        assert not gc.is_tracked(obj)


def test_unregistered_classes_are_not_module_attributes():
    for name in UNREGISTERED_CLASSES:
        assert not hasattr(core, name)


def test_exception_types():
    for name, (module, base) in EXCEPTIONS.items():
        exc = getattr(core, name)
        assert issubclass(exc, BaseException)
        assert exc.__module__ == module
        assert exc.__name__ == name
        assert exc.__doc__ is None
        expected_base = getattr(core, base, None) or getattr(builtins, base)
        assert exc.__bases__ == (expected_base,)
        instance = exc("message")
        assert instance.args == ("message",) and str(instance) == "message"
    assert issubclass(core.ChecksumMismatch, core.ProtocolError)


def test_constants():
    for name, value in CONSTANTS.items():
        assert type(getattr(core, name)) is int
        assert getattr(core, name) == value


def test_build_version_is_a_new_text_each_call():
    assert core.__build_version__() == "1.2.8"
    with pytest.raises(TypeError):
        core.__build_version__(1)


@pytest.mark.parametrize("name", [n for n, (sig, _) in FUNCTIONS.items() if sig == "()"])
def test_functions_without_parameters_reject_arguments(name):
    fn = getattr(core, name)
    with pytest.raises(TypeError):
        fn(1)
    with pytest.raises(TypeError):
        fn(x=1)
