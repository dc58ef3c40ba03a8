// The module's spine: exception cells, engine errors as exceptions, closure callables, cached
// objects and the TransactionState members.
#include <gtest/gtest.h>

#include "bindings/cached.h"
#include "bindings/closures.h"
#include "bindings/engine_errors.h"
#include "bindings/exceptions.h"
#include "bindings/results.h"
#include "bindings/transaction_state.h"
#include "python_env.h"

namespace nimbat::py {
namespace {

using testing::take_error;

// The pending exception: its type and its args tuple; clears it.
struct Raised {
  PyRef type;
  // The exception object itself, from which args_repr reads the args tuple.
  PyRef value;
};
// Fetching clears the pending exception and hands over its references. Normalizing makes sure that
// the value is a real exception instance, since it may still be a bare argument at that point. The
// traceback is not needed and is released here, while the other two pass to the returned struct.
Raised take_raised() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Py_XDECREF(traceback);
  return {PyRef::steal(type), PyRef::steal(value)};
}

// The repr shows the tuple as well as the text, so "('bad name',)" proves that there is exactly
// one argument.
std::string args_repr(PyObject* exception) {
  PyRef args = PyRef::steal(PyObject_GetAttrString(exception, "args"));
  PyRef text = PyRef::steal(PyObject_Repr(args.get()));
  return PyUnicode_AsUTF8(text.get());
}

TEST(Exceptions, EveryRaiseSiteUsesTheOneClass) {
  PyObject* cls = exception_type(ExceptionKind::NAMESPACE_ERROR);
  ASSERT_NE(cls, nullptr);
  // The class is compared by identity: an except clause for it would miss an exception raised from
  // a second class of the same name.
  EXPECT_EQ(cls, exception_type(ExceptionKind::NAMESPACE_ERROR));
  EXPECT_TRUE(PyObject_IsSubclass(cls, PyExc_ValueError));
  // The raise returns null, so a binding can return its result directly to signal the error to
  // Python.
  EXPECT_EQ(raise_exception(ExceptionKind::NAMESPACE_ERROR, "bad name"), nullptr);
  Raised r = take_raised();
  EXPECT_EQ(r.type.get(), cls);
  EXPECT_EQ(args_repr(r.value.get()), "('bad name',)");
}

TEST(Exceptions, ChecksumMismatchDerivesFromProtocolError) {
  PyObject* checksum = exception_type(ExceptionKind::CHECKSUM_MISMATCH);
  PyObject* protocol = exception_type(ExceptionKind::PROTOCOL_ERROR);
  ASSERT_TRUE(checksum && protocol);
  EXPECT_TRUE(PyObject_IsSubclass(checksum, protocol));
  // Tracebacks print this module name before the class name, and pickle uses it to find the class
  // again.
  PyRef module = PyRef::steal(PyObject_GetAttrString(checksum, "__module__"));
  EXPECT_STREQ(PyUnicode_AsUTF8(module.get()), "_nimbat_core");
}

TEST(EngineErrors, UniqueViolationBecomesDuplicateKeyErrorWithoutContext) {
  auto violation =
      engine::EngineError::unique_violation("Duplicate key for index 'ab' on fields: a, b");
  // The context "insert_one" must not show up in the message, which is only the E11000 prefix and
  // the engine's own text. The repr below uses double quotes because that text contains single
  // ones.
  EXPECT_EQ(collection_error_to_pyerr(violation, "insert_one"), nullptr);
  Raised r = take_raised();
  EXPECT_EQ(r.type.get(), exception_type(ExceptionKind::DUPLICATE_KEY_ERROR));
  EXPECT_EQ(args_repr(r.value.get()),
            "(\"E11000 duplicate key error: Duplicate key for index 'ab' on fields: a, b\",)");

  // Wrapped in a database error, it still is a duplicate key, whatever the context.
  EXPECT_EQ(db_error_to_pyerr(engine::DatabaseError(violation), "collection_with_oplog"), nullptr);
  Raised wrapped = take_raised();
  EXPECT_EQ(wrapped.type.get(), exception_type(ExceptionKind::DUPLICATE_KEY_ERROR));
}

TEST(EngineErrors, OtherFailuresBecomeRuntimeErrorWithTheContext) {
  struct Case {
    // A lambda without captures converts to this plain function pointer, so each error is raised
    // only when the loop reaches its case.
    PyObject* (*convert)();
    // Null means that only the exception type is checked, not the text.
    const char* text;
  } cases[] = {
      {[] { return collection_error_to_pyerr(engine::EngineError::missing_id(), "insert_one"); },
       "RuntimeError: insert_one: Document missing _id field"},
      {[] {
         return collection_error_to_pyerr(engine::EngineError::query("bad"),
                                          "aggregate_engine find_into_iter");
       },
       "RuntimeError: aggregate_engine find_into_iter: Query error: bad"},
      {[] {
         return db_error_to_pyerr(engine::DatabaseError::collection_not_found("c"), "collection");
       },
       "RuntimeError: collection: Collection not found: c"},
      {[] {
         return db_error_to_pyerr(engine::DatabaseError(engine::EngineError::other("boom")),
                                  "collection_with_oplog");
       },
       "RuntimeError: collection_with_oplog: boom"},
      // A duplicate key reported by the storage backend is not a unique-index violation.
      {[] {
         return collection_error_to_pyerr(
             engine::EngineError(engine::BackendError::duplicate_key("k")), "insert_one");
       },
       nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.convert(), nullptr);
    ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_RuntimeError));
    // This also clears the exception, which must happen before the next case raises its own.
    std::string text = take_error();
    if (c.text != nullptr) {
      EXPECT_EQ(text, c.text);
    }
  }
}

TEST(Closures, SortKeyPutsMissingAndNoneFirst) {
  // The 0 in the path picks the first element of the list. The key is a pair of a presence flag
  // and the value. Python compares the flag first and False sorts before True, so None is never
  // compared with a number such as 5. A missing field and a None give the same pair.
  PyRef key = PyRef::steal(make_sort_key_callable("a.0.b"));
  ASSERT_TRUE(key) << take_error();
  testing::run(
      "doc_present = {'a': [{'b': 5}]}\ndoc_none = {'a': [{'b': None}]}\ndoc_missing = {}\n");
  for (auto [doc, expected] :
       {std::pair{"doc_present", "(True, 5)"}, std::pair{"doc_none", "(False, None)"},
        std::pair{"doc_missing", "(False, None)"}}) {
    PyRef arg = PyRef::steal(testing::eval(doc));
    PyRef result = PyRef::steal(PyObject_CallOneArg(key.get(), arg.get()));
    ASSERT_TRUE(result) << take_error();
    PyRef text = PyRef::steal(PyObject_Repr(result.get()));
    EXPECT_STREQ(PyUnicode_AsUTF8(text.get()), expected);
  }
  // The document is read from the argument tuple, so a call without arguments ends in Python's own
  // index error and not in a crash.
  PyRef no_args = PyRef::steal(PyObject_CallNoArgs(key.get()));
  EXPECT_FALSE(no_args);
  EXPECT_EQ(take_error(), "IndexError: tuple index out of range");
}

struct Captured {
  PyRef object;
};

TEST(Closures, CapturedStateIsReleasedExactlyOnceWithTheCallable) {
  PyRef spec = PyRef::steal(PyDict_New());
  // The later counts are compared with this one, so no other reference to the dict may be left
  // over when they are taken.
  Py_ssize_t before = Py_REFCNT(spec.get());
  // The temporary state holds a reference of its own, but it is gone when this statement ends. The
  // one extra reference counted below is therefore the callable's.
  PyObject* fn =
      make_closure<Captured>("projection", Captured{spec},
                             [](const Captured& state, PyObject* args, PyObject*) -> PyObject* {
                               // Extra positional arguments and keywords are ignored.
                               return PyTuple_Pack(2, first_argument(args), state.object.get());
                             });
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(Py_REFCNT(spec.get()), before + 1);
  PyRef call_with_extras = PyRef::steal(testing::eval("(lambda f: f(1, 2, x=3))"));
  PyRef called = PyRef::steal(PyObject_CallOneArg(call_with_extras.get(), fn));
  ASSERT_TRUE(called) << take_error();
  // The closure hands back the very dict it captured, not an equal copy.
  EXPECT_EQ(PyTuple_GET_ITEM(called.get(), 1), spec.get());
  // The returned tuple holds a reference to the dict too, so it has to go before the final count.
  called = nullptr;
  // The callable was kept as a raw pointer, so its reference is dropped by hand. As it is the last
  // one, the captured state is released at once.
  Py_DECREF(fn);
  EXPECT_EQ(Py_REFCNT(spec.get()), before);
}

TEST(Closures, ScramMechanismsList) {
  PyRef list = PyRef::steal(scram_mechanisms_list());
  PyRef text = PyRef::steal(PyObject_Repr(list.get()));
  EXPECT_STREQ(PyUnicode_AsUTF8(text.get()), "['SCRAM-SHA-256']");
}

TEST(Cached, AccessorsReturnTheSameObjectEveryTime) {
  PyObject* json = cached_json_module();
  ASSERT_NE(json, nullptr);
  EXPECT_EQ(json, cached_json_module());
  PyObject* utc = cached_timezone_utc();
  ASSERT_NE(utc, nullptr);
  // Python's own lookup gives the same object because the datetime module keeps a single UTC
  // instance, so comparing pointers is enough.
  PyRef expected = PyRef::steal(testing::eval("__import__('datetime').timezone.utc"));
  EXPECT_EQ(utc, expected.get());
  EXPECT_EQ(cached_int_type(), reinterpret_cast<PyObject*>(&PyLong_Type));
}

TEST(TransactionStateMembers, TheCellsHoldTheClassAttributes) {
  PyObject* active = transaction_state_member(TxnState::ACTIVE);
  ASSERT_NE(active, nullptr);
  PyRef attribute = PyRef::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(transaction_state_type()), "ACTIVE"));
  // Python code may compare states with "is", so the cell and the class attribute must be one
  // object and not merely equal.
  EXPECT_EQ(active, attribute.get());
  // The member converts to a plain integer through Python's number protocol; ABORTED gives 3.
  PyRef number = PyRef::steal(PyNumber_Long(transaction_state_member(TxnState::ABORTED)));
  ASSERT_TRUE(number) << take_error();
  EXPECT_EQ(PyLong_AsLong(number.get()), 3);
}

TEST(Results, ModuleSideConstructors) {
  // A null upserted id stands for no upsert, and Python sees it as None.
  PyRef r = PyRef::steal(make_update_result(3, 2, nullptr));
  ASSERT_TRUE(r);
  PyRef upserted = PyRef::steal(PyObject_GetAttrString(r.get(), "upserted_id"));
  EXPECT_EQ(upserted.get(), Py_None);
  PyRef d = PyRef::steal(make_delete_result(4));
  PyRef count = PyRef::steal(PyObject_GetAttrString(d.get(), "deleted_count"));
  EXPECT_EQ(PyLong_AsLong(count.get()), 4);
}

}  // namespace
}  // namespace nimbat::py
