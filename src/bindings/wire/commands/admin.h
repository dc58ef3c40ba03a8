// What the administrative commands (admin.cc) share with the parameter commands (parameters.cc)
// and the listings (listings.cc).
#pragma once

#include <initializer_list>
#include <utility>

#include "bindings/kit/kit.h"

namespace nimbat::py {

// A new reply dict holding `items` in order. Every value is consumed, also after a failure; a
// null value fails the reply.
Fallible<PyRef> reply_with(std::initializer_list<std::pair<const char*, PyObject*>> items);

}  // namespace nimbat::py
