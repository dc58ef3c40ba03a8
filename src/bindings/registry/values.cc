// Registry entries of the values area: ObjectId, Python <-> BSON conversion, dotted paths and
// PyMongo normalisation. The implementations live in src/bindings/values/; until one lands its
// entry keeps the exact surface and raises NotImplementedError.
//
// To plug an implementation in: replace `py::not_available` in the function's entry by your body
// (shape: PyObject* body(PyObject* module, py::Args& args), see kit/entry.h), and the ObjectId
// entry's getter by your type getter.
#include "bindings/registry/registry.h"
#include "bindings/values/functions.h"
#include "bindings/values/objectid.h"

namespace nimbat::py {
namespace {

// The ObjectId class is built in src/bindings/values/objectid.cc.

// --- functions ---------------------------------------------------------------------------------
NB_DOC(kGetValueDoc, "get_value",
       "get_value(doc, key)\n--\n\n"
       "Traverse a document using a dot-notation path.\n"
       "\n"
       "Returns `None` when any segment is missing, the value is `None`,\n"
       "or the intermediate type is neither `dict` nor `list`.");
NB_DOC(kFieldExistsDoc, "field_exists",
       "field_exists(doc, key)\n--\n\n"
       "Check whether a dot-notation path exists in a document.\n"
       "\n"
       "Unlike `get_value`, this distinguishes \"field present with value None/null\"\n"
       "from \"field missing entirely\", matching MongoDB `$exists` semantics.");
NB_DOC(kSetValueDoc, "set_value",
       "set_value(doc, key, value)\n--\n\n"
       "Set a value in a document using dot-notation, creating intermediate dicts.");
NB_DOC(kUnsetValueDoc, "unset_value",
       "unset_value(doc, key)\n--\n\n"
       "Remove a field from a document using dot-notation.");
NB_DOC(kToBsonDoc, "to_bson",
       "to_bson(doc)\n--\n\n"
       "Encode a Python dict to BSON bytes.\n"
       "\n"
       "Single-pass encoder: writes `ObjectId`, `datetime`, `_id` hex strings and all\n"
       "standard Python types straight to BSON bytes, with no intermediate document.");
NB_DOC(kFromBsonDoc, "from_bson",
       "from_bson(raw)\n--\n\n"
       "Decode BSON bytes to a Python dict.\n"
       "\n"
       "Single-pass decoder straight into engine-ready dicts (`ObjectId`, Python\n"
       "`datetime`, `float` for Decimal128, regex dicts), with no intermediate document.");
NB_DOC(kNormalizeInboundDoc, "normalize_inbound", "normalize_inbound(doc)\n--\n\n");
NB_DOC(kNormalizeOutboundDoc, "normalize_outbound", "normalize_outbound(doc)\n--\n\n");
NB_DOC(kNormalizeOutboundDocsDoc, "normalize_outbound_docs",
       "normalize_outbound_docs(docs)\n--\n\n");
NB_DOC(kToPymongoDoc, "to_pymongo",
       "to_pymongo(value)\n--\n\n"
       "Recursively convert engine ObjectId to bson.ObjectId (or str) for PyMongo.\n"
       "\n"
       "Called on every document and sub-document during push.\n"
       "The recursive walk runs natively, avoiding per-element Python overhead.");
NB_DOC(kFromPymongoDoc, "from_pymongo",
       "from_pymongo(value)\n--\n\n"
       "Recursively convert bson.ObjectId to engine ObjectId after PyMongo read.\n"
       "\n"
       "Called on every document during pull.");

PyMethodDef g_functions[] = {
    NB_FASTCALL(kGetValueDoc, get_value_body),
    NB_FASTCALL(kFieldExistsDoc, field_exists_body),
    NB_FASTCALL(kSetValueDoc, set_value_body),
    NB_FASTCALL(kUnsetValueDoc, unset_value_body),
    NB_FASTCALL(kToBsonDoc, to_bson_body),
    NB_FASTCALL(kFromBsonDoc, from_bson_body),
    NB_FASTCALL(kNormalizeInboundDoc, normalize_inbound_body),
    NB_FASTCALL(kNormalizeOutboundDoc, normalize_outbound_body),
    NB_FASTCALL(kNormalizeOutboundDocsDoc, normalize_outbound_docs_body),
    NB_FASTCALL(kToPymongoDoc, to_pymongo_body),
    NB_FASTCALL(kFromPymongoDoc, from_pymongo_body),
};

const ClassEntry g_classes[] = {
    {"ObjectId", object_id_type},
};

}  // namespace

AreaTable values_area() { return {g_functions, g_classes}; }

}  // namespace nimbat::py
