// validate_document: the collection validator's check, offered on its own. The check itself (the
// shortcuts for None and false schemas, the conversions and the ValidationError texts) is the one
// the insert methods run, so the two cannot drift apart.
#include "bindings/client/collection_access.h"
#include "bindings/pyquery/functions.h"

namespace nimbat::py {

PyObject* validate_document_body(PyObject*, Args& args) {
  auto doc = args.dict(0);
  if (!doc) return nullptr;
  if (!validate_py_document(*doc, args[1])) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace nimbat::py
