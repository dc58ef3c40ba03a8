// ReadWriteLock: many readers or one writer, for Python threads of the package.
#pragma once

#include "bindings/kit/kit.h"

namespace nimbat::py {

PyTypeObject* read_write_lock_type();

}  // namespace nimbat::py
