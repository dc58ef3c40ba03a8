// RawDocument and the RawReplies scope (convert.h).
#include <utility>
#include <vector>

#include "bindings/kit/kit.h"
#include "bindings/values/convert.h"
#include "bindings/values/normalize.h"
#include "bson/codec.h"

namespace nimbat::py {
namespace {

// Per thread, so a reply built on one thread is never counted in a scope opened on another.
thread_local RawReplies* t_raw_replies = nullptr;  // the innermost open scope

struct RawDocumentData {
  explicit RawDocumentData(std::vector<uint8_t> bytes) : bytes(std::move(bytes)) {}
  std::vector<uint8_t> bytes;
};
using RawDocumentObject = Instance<RawDocumentData>;

PyObject* raw_document_repr(PyObject* self) {
  return PyUnicode_FromFormat("RawDocument(%zu bytes)",
                              RawDocumentObject::of(self)->data.bytes.size());
}

NB_DOC(kRawDocumentDoc, "RawDocument", "A document kept as its BSON on its way into a wire reply.");

PyType_Slot g_raw_document_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(&raw_document_repr)},
    {0, nullptr},
};
LazyType g_raw_document_type({"nimbat._nimbat_core.RawDocument", kRawDocumentDoc.text,
                              sizeof(RawDocumentObject), g_raw_document_slots,
                              instance_dealloc<RawDocumentData>});

PyTypeObject* g_raw_document_built = nullptr;  // set once the type exists; read with the GIL

}  // namespace

PyTypeObject* raw_document_type() { return g_raw_document_type.get(); }

PyObject* new_raw_document(std::vector<uint8_t> bytes) {
  PyTypeObject* type = g_raw_document_type.get();
  if (type == nullptr) return nullptr;
  g_raw_document_built = type;
  // Only the innermost scope is credited, and the size has to be read before the vector is moved
  // into the object.
  if (t_raw_replies != nullptr) t_raw_replies->bytes_ += bytes.size();
  return new_instance<RawDocumentData>(type, std::move(bytes));
}

// The pointer borrows from the object and is valid only while the caller keeps that object alive.
// Null means another type and sets no Python error.
const std::vector<uint8_t>* raw_document_bytes(PyObject* obj) {
  // Compares with the recorded type instead of asking for it, so a check never builds the type:
  // before the first RawDocument exists, nothing can be one. The match is exact and leaves out
  // subclasses.
  if (g_raw_document_built == nullptr || Py_TYPE(obj) != g_raw_document_built) return nullptr;
  return &RawDocumentObject::of(obj)->data.bytes;
}

// Gives a new reference either way: an object that is not a RawDocument comes back itself, while
// the bytes of one are decoded and pass through the same outbound normalization as a dict reply.
PyObject* raw_document_as_dict(PyObject* obj) {
  const std::vector<uint8_t>* bytes = raw_document_bytes(obj);
  if (bytes == nullptr) return Py_NewRef(obj);
  auto doc = bson::decode(*bytes);
  if (!doc) {
    PyErr_Format(PyExc_ValueError, "BSON decode error: %s", doc.error().what().c_str());
    return nullptr;
  }
  // Holds the intermediate dict so that it is released on return, whether or not normalization
  // succeeds.
  PyRef dict = PyRef::steal(document_to_py_dict(*doc));
  if (!dict) return nullptr;
  return normalize_outbound_reply_doc(dict.get());
}

PyObject* reply_document(const bson::Document& doc, bool raw) {
  if (raw) {
    std::vector<uint8_t> bytes;
    // A document the encoder refuses takes the dict's way, which reports it as before.
    if (bson::encode(doc, bytes)) return new_raw_document(std::move(bytes));
  }
  return document_to_py_dict(doc);
}

// Scopes nest as a stack linked through previous_: each must end on the thread that opened it and
// in reverse order, or the pointer would name a scope that is gone.
RawReplies::RawReplies() : previous_(t_raw_replies) { t_raw_replies = this; }
RawReplies::~RawReplies() { t_raw_replies = previous_; }

bool raw_replies_active() { return t_raw_replies != nullptr; }

}  // namespace nimbat::py
