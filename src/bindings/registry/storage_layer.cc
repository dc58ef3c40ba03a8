// Registry entries: Services of the package's storage layer: index-key text encoding, document
// schema validation, storage fast paths, tokenizer, value hash and flattening.
//
// Each name keeps its exact Python surface (signature, docstring, argument binding) and raises
// NotImplementedError until its implementation lands: replace `not_available` in its entry by the
// body, or a class's placeholder getter by the class's own type getter.
#include "bindings/pyquery/functions.h"
#include "bindings/registry/registry.h"

namespace nimbat::py {
namespace {

// --- functions ---------------------------------------------------------------------------------
NB_DOC(kSortableEncodeDoc, "sortable_encode", "sortable_encode(value)\n--\n\n");
// CPython splits this text at the "--" marker: the signature before it becomes __text_signature__
// and the rest becomes __doc__. Nothing follows the marker here, so __doc__ is None. The split
// only happens when the text begins with the function's own name and an opening parenthesis, so a
// rename has to change both strings.
NB_DOC(kInvertEncodedDoc, "invert_encoded", "invert_encoded(s)\n--\n\n");
NB_DOC(kEncodeIndexKeyDoc, "encode_index_key",
       "encode_index_key(field_values, doc_id, directions)\n--\n\n");
// Takes no doc_id, so directions is the second argument here but the third in encode_index_key. A
// positional call cannot be moved from one to the other unchanged.
NB_DOC(kEncodeIndexKeyPrefixDoc, "encode_index_key_prefix",
       "encode_index_key_prefix(field_values, directions)\n--\n\n");
NB_DOC(kValidateDocumentDoc, "validate_document", "validate_document(doc, schema)\n--\n\n");
NB_DOC(kScanAndFilterDoc, "scan_and_filter",
       "scan_and_filter(cursor, query)\n--\n\n"
       "Open a storage cursor, iterate it with `next()`, decode each value and match it\n"
       "against the compiled query predicate natively, collecting the matching documents.\n"
       "\n"
       "This replaces the Python `_iter_collection_scan` hot loop.");
// The first parameter is py_cursor here and cursor in scan_and_filter, so a keyword call has to
// rename it when switching between them.
NB_DOC(kScanAndFilterBatchDoc, "scan_and_filter_batch",
       "scan_and_filter_batch(py_cursor, query, batch_size=100)\n--\n\n"
       "Like `scan_and_filter` but collects at most `batch_size` matching docs.");
NB_DOC(kBatchInsertDoc, "batch_insert", "batch_insert(cursor, docs)\n--\n\n");
// The bare * makes array_filters and query keyword-only, as in apply_update; a fourth positional
// argument does not fit the signature.
NB_DOC(kBatchUpdateDoc, "batch_update",
       "batch_update(cursor, docs, update_spec, *, array_filters=None, query=None)\n--\n\n");
NB_DOC(kCursorGetDocDoc, "cursor_get_doc",
       "cursor_get_doc(raw_value)\n--\n\n"
       "Decode raw BSON bytes (from `cursor.get_value()`) into a Python dict.");
NB_DOC(kDocToBsonDoc, "doc_to_bson",
       "doc_to_bson(doc)\n--\n\n"
       "Encode a Python dict to BSON bytes for engine storage.");
NB_DOC(kMatchDocDoc, "match_doc",
       "match_doc(doc, query)\n--\n\n"
       "Match a single document against a query dict. Returns true if the doc matches.");
NB_DOC(kRsTokenizeDoc, "rs_tokenize",
       "rs_tokenize(text)\n--\n\n"
       "NFKD-normalise + regex-split into lowercase tokens (mirrors `_tokenize`).");
NB_DOC(kRsHashValueDoc, "rs_hash_value",
       "rs_hash_value(value)\n--\n\n"
       "MD5-hash a Python value for hashed indexes.");
NB_DOC(kRsFlattenDocDoc, "rs_flatten_doc",
       "rs_flatten_doc(doc)\n--\n\n"
       "Recursively flatten a dict into `(dotted_path, value)` pairs.");

// The span made from this array carries its length, so there is no end marker as in a type's
// method table; adding one would count as another entry. Function objects in CPython keep a
// pointer to their PyMethodDef, so the array needs static lifetime.
PyMethodDef g_functions[] = {
    NB_FASTCALL(kSortableEncodeDoc, sortable_encode_body),
    NB_FASTCALL(kInvertEncodedDoc, invert_encoded_body),
    NB_FASTCALL(kEncodeIndexKeyDoc, encode_index_key_body),
    NB_FASTCALL(kEncodeIndexKeyPrefixDoc, encode_index_key_prefix_body),
    NB_FASTCALL(kValidateDocumentDoc, validate_document_body),
    NB_FASTCALL(kScanAndFilterDoc, scan_and_filter_body),
    NB_FASTCALL(kScanAndFilterBatchDoc, scan_and_filter_batch_body),
    NB_FASTCALL(kBatchInsertDoc, batch_insert_body),
    NB_FASTCALL(kBatchUpdateDoc, batch_update_body),
    NB_FASTCALL(kCursorGetDocDoc, cursor_get_doc_body),
    NB_FASTCALL(kDocToBsonDoc, doc_to_bson_body),
    NB_FASTCALL(kMatchDocDoc, match_doc_body),
    NB_FASTCALL(kRsTokenizeDoc, rs_tokenize_body),
    NB_FASTCALL(kRsHashValueDoc, rs_hash_value_body),
    NB_FASTCALL(kRsFlattenDocDoc, rs_flatten_doc_body),
};

}  // namespace

// The empty braces become an empty class span: this area contributes functions only.
AreaTable storage_layer_area() { return {g_functions, {}}; }

}  // namespace nimbat::py
