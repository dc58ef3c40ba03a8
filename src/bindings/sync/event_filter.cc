/*
 * Turns two Python dicts into BSON documents and puts them to the engine's matcher.
 */
#include "bindings/sync/event_filter.h"

#include "bindings/values/convert.h"
#include "engine/query/matcher.h"

namespace nimbat::py {

Fallible<bool> event_matches_filter(PyObject* event, PyObject* filter) {
  bson::Document filter_doc = NB_TRY(py_dict_to_document(filter));
  bson::Document event_doc = NB_TRY(py_dict_to_document(event));
  auto matched = engine::matches_filter(event_doc, filter_doc);
  // True only when matching failed; an event that merely does not match gets past here and returns
  // false.
  if (!matched) return raise(PyExc_ValueError, matched.error());
  return *matched;
}

}  // namespace nimbat::py
