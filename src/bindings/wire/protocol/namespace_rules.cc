/*
 * Checks database and collection names and words the refusal. Rules run in a fixed order and stop
 * at the first one broken, so a name that breaks several gets one message; a namespace has its
 * database part checked first. Most refusals repeat the name through quoted_name, which decodes it
 * as UTF-8 and escapes characters that would not show, while the length refusals leave it out.
 */
#include "bindings/wire/protocol/namespace_rules.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>

namespace nimbat::wire {
namespace {

// Code points of a UTF-8 text; bytes that are not well-formed read as U+FFFD.
struct CodePoints {
  std::string_view text;

  template <class F>
  void each(F&& f) const {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t n = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < n) {
      // U8_NEXT moves i past the bytes it reads, so the start is kept to cut out the same bytes
      // for f.
      const int32_t start = i;
      UChar32 c;
      U8_NEXT(s, i, n, c);  // NOLINT(bugprone-inc-dec-in-conditions): ICU's own macro
      f(c < 0 ? 0xFFFD : c,
        text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
};

UChar32 first_code_point(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(s, i, static_cast<int32_t>(text.size()), c);  // NOLINT(bugprone-inc-dec-in-conditions)
  return c;
}

UChar32 last_code_point(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = static_cast<int32_t>(text.size());
  UChar32 c;
  U8_PREV(s, 0, i, c);
  return c;
}

// Empty, or white space at either end (the name differs from itself trimmed).
bool untrimmed(std::string_view name) {
  // The empty test must come first: both decoders read a byte without checking that there is one.
  return name.empty() || u_isUWhiteSpace(first_code_point(name)) ||
         u_isUWhiteSpace(last_code_point(name));
}

bool has_forbidden(std::string_view name) {
  // The explicit length 3 keeps the leading NUL in the set; built from a plain C string, the view
  // would end there and match nothing.
  return name.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos;
}

bool printable(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    case U_SPACE_SEPARATOR:
      return c == ' ';
    default:
      return true;
  }
}

std::unexpected<std::string> broken(const char* rule, std::string_view name) {
  return std::unexpected(std::string(rule) + quoted_name(name));
}

}  // namespace

std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  CodePoints{name}.each([&](UChar32 c, std::string_view bytes) {
    switch (c) {
      case '"':
        out += "\\\"";
        return;
      case '\\':
        out += "\\\\";
        return;
      case '\t':
        out += "\\t";
        return;
      case '\r':
        out += "\\r";
        return;
      case '\n':
        out += "\\n";
        return;
      case 0:
        out += "\\0";
        return;
      default:
        break;
    }
    if (printable(c)) {
      out += bytes;
    } else {
      char escaped[16];
      std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(c));
      out += escaped;
    }
  });
  out += '"';
  return out;
}

Status<std::string> check_database_name(std::string_view db) {
  if (untrimmed(db)) return broken("invalid database name: ", db);
  if (db.size() > MAX_DATABASE_NAME_BYTES) {
    return std::unexpected("database name exceeds " + std::to_string(MAX_DATABASE_NAME_BYTES) +
                           " characters");
  }
  if (has_forbidden(db)) return broken("database name contains forbidden characters: ", db);
  if (db.find('.') != std::string_view::npos)
    return broken("database name cannot contain '.': ", db);
  // front() needs a non-empty name, which the untrimmed() test above has ensured.
  if (db.front() == '$') return broken("database name cannot start with '$': ", db);
  return {};
}

Status<std::string> check_namespace(std::string_view db, std::string_view coll) {
  if (auto db_ok = check_database_name(db); !db_ok) return db_ok;
  if (untrimmed(coll)) return broken("invalid collection name: ", coll);
  if (coll.size() > MAX_COLLECTION_NAME_BYTES) {
    return std::unexpected("collection name exceeds " + std::to_string(MAX_COLLECTION_NAME_BYTES) +
                           " characters");
  }
  if (has_forbidden(coll)) return broken("collection name contains forbidden characters: ", coll);
  // "$cmd" and "$external" are the only names let through with a leading '$'; "$cmd.x" is refused.
  if (coll.front() == '$' && coll != "$cmd" && coll != "$external") {
    return broken("collection name cannot start with '$': ", coll);
  }
  // Single dots are allowed here, unlike in a database name: "a.b" passes and "a..b" does not.
  if (coll.find("..") != std::string_view::npos) {
    return broken("collection name cannot contain '..': ", coll);
  }
  return {};
}

}  // namespace nimbat::wire
