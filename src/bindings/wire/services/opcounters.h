// The process-wide opcounters that serverStatus reports: the dispatcher counts every command, a
// data handler its own data operations.
#pragma once

#include <string_view>

#include "bindings/kit/kit.h"

namespace nimbat::py {

// Adds 1 to a counter of the process-wide opcounters (adding the name when absent).
void inc_opcounter(std::string_view name);

// A new dict copy of the opcounters.
Fallible<PyRef> opcounters_dict();

// Module function bodies.
PyObject* inc_counter_body(PyObject* module, Args& args);     // (name)
PyObject* get_opcounters_body(PyObject* module, Args& args);  // ()

}  // namespace nimbat::py
