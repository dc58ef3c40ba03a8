// What the module registers, grouped by the area that implements it.
//
// module.cc holds the one registration sequence (124 names in their fixed order); it finds each
// function and class by name in the area tables below. To make a name real, edit its entry in
// the area's file here: replace the placeholder body (py::not_available) by the implementing
// function, or the placeholder class getter by the class's own `PyTypeObject* ...()` getter.
// Start-up fails loudly (SystemError) when a registered name is missing or defined twice.
#pragma once

#include <span>

#include "bindings/kit/kit.h"

namespace nimbat::py {

struct ClassEntry {
  const char* name;
  PyTypeObject* (
      *type)();  // borrowed type object (built on first use), nullptr + exception on failure
};

struct AreaTable {
  std::span<PyMethodDef> functions;
  std::span<const ClassEntry> classes;
};

AreaTable core_area();    // spine: result classes, ReadWriteLock, TransactionState, module info
AreaTable values_area();  // Python <-> BSON values, ObjectId, dotted paths, PyMongo normalisation
AreaTable query_area();   // Python-side query, expressions, projection, update
AreaTable storage_layer_area();  // index-key text, schema validation, storage fast paths, tokenizer
AreaTable aggregation_area();    // Python-side aggregation stages and pipelines
AreaTable sync_area();           // oplog hub, change streams, synchronisation helpers
AreaTable client_area();         // TarnLocalClient, TarnLocalDB, TarnLocalCollection, FindIterator
AreaTable wire_area();           // wire codec, server, service classes, sessions and transactions

}  // namespace nimbat::py

// Slots of a placeholder class: tp_new binds the constructor's signature and then raises.
#define NB_PENDING_NEW(doc)                                                                     \
  PyType_Slot {                                                                                 \
    Py_tp_new,                                                                                  \
        reinterpret_cast<void*>(&::nimbat::py::new_entry<doc, ::nimbat::py::not_available_new>) \
  }
