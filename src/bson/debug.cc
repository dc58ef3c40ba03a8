/*
 * Renders BSON values and documents as debug text that names the kind of each value, and quotes
 * arbitrary bytes for use in messages. A Printer walks the value recursively and appends to a
 * single string, which debug_string then moves out to the caller. Strings, keys and regex parts
 * pass through quote_text, which takes the text apart one code point at a time and escapes what
 * would be invisible or ambiguous.
 */
#include "bson/debug.h"

#include <cinttypes>
#include <cstdio>

#include "bson/number_text.h"
#include "bson/raw.h"

namespace nimbat::bson {
namespace {

// Characters written as \u{..}: controls, format characters, separators, private use and the
// common combining marks (which would otherwise attach to the opening quote or a previous
// character and hide what the text holds).
bool needs_escape(uint32_t c) {
  // 0x7F to 0xA0 takes in DEL, the C1 controls and the no-break space; 0xAD is the soft hyphen.
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return true;
  if (c >= 0x300 && c <= 0x36F) return true;
  if (c == 0x1680 || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF)) return true;
  // The gap from 0x2010 to 0x2027 is left out on purpose of the ranges: dashes, curly quotes,
  // bullets and the ellipsis are visible and print as they are.
  if ((c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F)) return true;
  if ((c >= 0x205F && c <= 0x206F) || (c >= 0x20D0 && c <= 0x20FF) || c == 0x3000) return true;
  if ((c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFE00 && c <= 0xFE0F)) return true;
  if ((c >= 0xFE20 && c <= 0xFE2F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) return true;
  if (c >= 0xE0000) return true;  // tags, variation selectors supplement, private use planes
  return false;
}

// Decodes one UTF-8 sequence at s[i]; bytes that do not form one are taken one at a time.
uint32_t next_code_point(std::string_view s, size_t& i, bool& valid) {
  // Needs i < s.size(). The lead byte gives the length, and a continuation byte in lead position
  // gives 0, which counts as invalid.
  const auto b = static_cast<uint8_t>(s[i]);
  size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  // The length is tested first, so the loop below never reads past the end when a sequence is cut
  // off.
  valid = len > 0 && i + len <= s.size();
  for (size_t k = 1; valid && k < len; ++k) valid = (static_cast<uint8_t>(s[i + k]) & 0xC0) == 0x80;
  if (!valid) {
    // Moving on by a single byte lets the next call look at the following bytes afresh: E2
    // followed by "A" yields the bad byte E2 and then a normal A.
    ++i;
    return b;
  }
  // The mask keeps the payload bits of the lead byte. For C3 A9, 0xC3 & 0x1F is 3, and 3 << 6 |
  // 0x29 gives 0xE9.
  uint32_t c = len == 1 ? b : b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

void append_hex_escape(std::string& out, uint32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", c);
  out += buf;
}

// Returns nullptr for a subtype without a name, and the caller then prints its number.
const char* subtype_name(uint8_t subtype) {
  switch (subtype) {
    case 0:
      return "Generic";
    case 1:
      return "Function";
    case 2:
      return "BinaryOld";
    case 3:
      return "UuidOld";
    case 4:
      return "Uuid";
    case 5:
      return "Md5";
    case 6:
      return "Encrypted";
    case 7:
      return "Column";
    case 8:
      return "Sensitive";
    case 9:
      return "Vector";
    default:
      return nullptr;
  }
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so it does
  // not shift the other months.
  z += 719468;
  // Rounds down for negative days too: -1 gives era -1, not 0. An era is 400 years, or 146097
  // days, after which the calendar repeats.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. For 1970-01-01, z is 719468, era 4, doe 135080
  // and yoe 369, so y starts as 1969.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // From March on, month lengths repeat in runs of five that add up to 153 days. In the same
  // example doy is 306, which gives mp 10, day 1 and month 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so 1969 becomes 1970 here.
  if (m <= 2) ++y;
}

std::string datetime_text(int64_t millis) {
  constexpr int64_t MIN_MILLIS = -377705116800000;  // -9999-01-01T00:00:00Z
  constexpr int64_t MAX_MILLIS = 253402300799999;   // 9999-12-31T23:59:59.999Z
  // Outside these bounds the bare millisecond count is printed. Within them the year has at most
  // four digits, which keeps the text well inside `buf`.
  if (millis < MIN_MILLIS || millis > MAX_MILLIS) return std::to_string(millis);
  int64_t days = millis / 86400000;
  int64_t ms_of_day = millis % 86400000;
  // Division truncates toward zero, so times before 1970 borrow a day: -1 ms becomes day -1 with
  // 86399999 ms, that is 1969-12-31 23:59:59.999.
  if (ms_of_day < 0) {
    ms_of_day += 86400000;
    --days;
  }
  int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  const int64_t secs = ms_of_day / 1000;
  // The fraction keeps at least one digit and drops trailing zeros.
  int64_t frac = ms_of_day % 1000;
  // `width` keeps the leading zeros that the shortened number loses: 500 ms prints as .5, 50 ms as
  // .05 and 0 as .0.
  int width = 3;
  while (width > 1 && frac % 10 == 0) {
    frac /= 10;
    --width;
  }
  char buf[96];
  // The sign is printed apart so that the year keeps four digits: -5 gives -0005. The hour is not
  // padded, so the epoch reads "1970-01-01 0:00:00.0 +00:00:00".
  std::snprintf(buf, sizeof buf,
                "%s%04" PRId64 "-%02u-%02u %" PRId64 ":%02" PRId64 ":%02" PRId64 ".%0*" PRId64
                " +00:00:00",
                year < 0 ? "-" : "", year < 0 ? -year : year, month, day, secs / 3600,
                secs / 60 % 60, secs % 60, width, frac);
  return buf;
}

// Holds the text built so far. value() and document() call each other and only append, so a caller
// uses one Printer per result.
class Printer {
 public:
  std::string out;

  // `depth` is the level of this value, and scalars count as a level as well: past the limit "..."
  // stands in for any kind, which also bounds the recursion.
  void value(const Value& v, int depth) {
    if (depth > MAX_NESTING_DEPTH) {
      out += "...";
      return;
    }
    switch (v.kind()) {
      case Kind::Double:
        tuple("Double", debug_double_text(v.as<double>()));
        break;
      case Kind::String:
        tuple("String", quote_text(v.as<std::string>()));
        break;
      case Kind::Document:
        document(v.as<Document>(), depth);
        break;
      case Kind::Array: {
        out += "Array([";
        const Array& a = v.as<Array>();
        for (size_t i = 0; i < a.size(); ++i) {
          if (i) out += ", ";
          value(a[i], depth + 1);
        }
        out += "])";
        break;
      }
      case Kind::Binary: {
        const Binary& b = v.as<Binary>();
        out += "Binary { subtype: ";
        if (const char* name = subtype_name(b.subtype)) {
          out += name;
        } else {
          // Subtypes from 0x80 up are the user-defined range, so 128 prints as UserDefined(128)
          // and 10 as Reserved(10).
          out += b.subtype >= 0x80 ? "UserDefined(" : "Reserved(";
          out += std::to_string(b.subtype) + ")";
        }
        out += ", bytes: [";
        // Every byte is listed in decimal without a cut-off, so the text grows with the data.
        for (size_t i = 0; i < b.bytes.size(); ++i) {
          if (i) out += ", ";
          out += std::to_string(b.bytes[i]);
        }
        out += "] }";
        break;
      }
      case Kind::Undefined:
        out += "Undefined";
        break;
      case Kind::ObjectId:
        object_id(v.as<ObjectId>());
        break;
      case Kind::Boolean:
        out += v.as<bool>() ? "Boolean(true)" : "Boolean(false)";
        break;
      case Kind::DateTime:
        tuple("DateTime", datetime_text(v.as<DateTime>().millis));
        break;
      case Kind::Null:
        out += "Null";
        break;
      case Kind::RegularExpression: {
        const Regex& r = v.as<Regex>();
        out += "Regex { pattern: " + quote_text(r.pattern) + ", options: " + quote_text(r.options) +
               " }";
        break;
      }
      case Kind::DbPointer: {
        const DbPointer& p = v.as<DbPointer>();
        out += "DbPointer { namespace: " + quote_text(p.ns) + ", id: ";
        object_id(p.id);
        out += " }";
        break;
      }
      case Kind::JavaScriptCode:
        tuple("JavaScriptCode", quote_text(v.as<JavaScriptCode>().code));
        break;
      case Kind::Symbol:
        tuple("Symbol", quote_text(v.as<Symbol>().value));
        break;
      case Kind::JavaScriptCodeWithScope: {
        const JavaScriptCodeWithScope& c = v.as<JavaScriptCodeWithScope>();
        out += "JavaScriptCodeWithScope { code: " + quote_text(c.code) + ", scope: ";
        // The scope is printed at the level of the code value itself; its fields still go one
        // level deeper, so nested scopes reach the limit too.
        document(c.scope, depth);
        out += " }";
        break;
      }
      case Kind::Int32:
        tuple("Int32", std::to_string(v.as<int32_t>()));
        break;
      case Kind::Timestamp: {
        const Timestamp& t = v.as<Timestamp>();
        out += "Timestamp { time: " + std::to_string(t.time) +
               ", increment: " + std::to_string(t.increment) + " }";
        break;
      }
      case Kind::Int64:
        tuple("Int64", std::to_string(v.as<int64_t>()));
        break;
      case Kind::Decimal128: {
        // Shows the 16 stored bytes in their stored order, not the decimal number they encode.
        static constexpr char HEX[] = "0123456789abcdef";
        out += "Decimal128(";
        for (uint8_t b : v.as<Decimal128>().bytes) {
          out += HEX[b >> 4];
          out += HEX[b & 15];
        }
        out += ")";
        break;
      }
      case Kind::MinKey:
        out += "MinKey";
        break;
      case Kind::MaxKey:
        out += "MaxKey";
        break;
    }
  }

  void document(const Document& doc, int depth) {
    if (depth > MAX_NESTING_DEPTH) {
      out += "...";
      return;
    }
    out += "Document({";
    bool first = true;
    for (const Element& e : doc) {
      if (!first) out += ", ";
      first = false;
      out += quote_text(e.key);
      out += ": ";
      value(e.value, depth + 1);
    }
    out += "})";
  }

 private:
  void tuple(const char* name, const std::string& inner) {
    out += name;
    out += '(';
    out += inner;
    out += ')';
  }
  void object_id(const ObjectId& id) { tuple("ObjectId", "\"" + id.to_hex() + "\""); }
};

}  // namespace

// Quotes and backslashes are escaped as well, so the closing quote and the escapes cannot be
// confused with the text's own characters.
std::string quote_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    bool valid;
    const uint32_t c = next_code_point(text, i, valid);
    if (!valid) {
      // Not UTF-8: show the byte rather than pass it through.
      char buf[8];
      // An invalid result carries the raw byte, so two hex digits are enough.
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (needs_escape(c)) {
          append_hex_escape(out, c);
        } else {
          // Copies the original bytes of the sequence, which saves encoding the code point again.
          out.append(text.substr(start, i - start));
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_string(const Value& value) {
  Printer p;
  p.value(value, 1);
  // A member of a local object is not moved implicitly on return, so std::move saves a copy.
  return std::move(p.out);
}

std::string debug_string(const Document& doc) {
  Printer p;
  p.document(doc, 1);
  return std::move(p.out);
}

}  // namespace nimbat::bson
