// An embedded interpreter for the binding tests. Tests run on the main thread with the GIL held.
#pragma once

#include <string>

#include "bindings/kit/ref.h"

namespace nimbat::py::testing {

// Runs Python source in __main__'s namespace; aborts the test on an exception.
void run(const std::string& source);
// Evaluates a Python expression in __main__'s namespace (new reference, or nullptr with the
// error left pending).
PyObject* eval(const std::string& expression);
// The pending exception's type name and text ("TypeError: ..."), clearing it; "" when none.
std::string take_error();

}  // namespace nimbat::py::testing
