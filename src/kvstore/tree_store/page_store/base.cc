/*
 * Formats a PageNumber as decimal text; std::to_string promotes the uint8_t order, so it prints as
 * digits.
 */
#include "kvstore/tree_store/page_store/base.h"

#include <cstdio>
#include <cstdlib>

namespace nimbat::tarn {

std::string PageNumber::to_string() const {
  return "PageNumber(" + std::to_string(region) + ", " + std::to_string(page_index) + ", " +
         std::to_string(page_order) + ")";
}

}  // namespace nimbat::tarn
