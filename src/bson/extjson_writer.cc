// Canonical Extended JSON writer (the forms are listed in extjson.h).
#include <cstdio>

#include "bson/base64.h"
#include "bson/extjson.h"
#include "bson/json.h"
#include "bson/number_text.h"
#include "bson/raw.h"
#include "bson/utf8.h"

namespace nimbat::bson {
namespace {

class Writer {
 public:
  std::string out;

  Status value(const Value& v, int depth) {
    switch (v.kind()) {
      case Kind::Double:
        wrap("$numberDouble", json_double_text(v.as<double>()));
        return {};
      case Kind::String:
        return string(v.as<std::string>());
      case Kind::Document:
        return document(v.as<Document>(), depth + 1);
      case Kind::Array: {
        if (depth + 1 > MAX_NESTING_DEPTH) return too_deep();
        out += '[';
        const Array& a = v.as<Array>();
        for (size_t i = 0; i < a.size(); ++i) {
          if (i) out += ',';
          NB_CHECK(value(a[i], depth + 1));
        }
        out += ']';
        return {};
      }
      case Kind::Binary: {
        const Binary& b = v.as<Binary>();
        char sub[8];
        std::snprintf(sub, sizeof sub, "%02x", b.subtype);
        out += "{\"$binary\":{\"base64\":\"" + base64_encode(b.bytes) + "\",\"subType\":\"" + sub +
               "\"}}";
        return {};
      }
      case Kind::Undefined:
        out += "{\"$undefined\":true}";
        return {};
      case Kind::ObjectId:
        wrap("$oid", v.as<ObjectId>().to_hex());
        return {};
      case Kind::Boolean:
        out += v.as<bool>() ? "true" : "false";
        return {};
      case Kind::DateTime:
        out += "{\"$date\":";
        wrap("$numberLong", std::to_string(v.as<DateTime>().millis));
        out += '}';
        return {};
      case Kind::Null:
        out += "null";
        return {};
      case Kind::RegularExpression: {
        const Regex& r = v.as<Regex>();
        out += "{\"$regularExpression\":{\"pattern\":";
        NB_CHECK(string(r.pattern));
        out += ",\"options\":";
        NB_CHECK(string(r.options));
        out += "}}";
        return {};
      }
      case Kind::DbPointer: {
        const DbPointer& p = v.as<DbPointer>();
        out += "{\"$dbPointer\":{\"$ref\":";
        NB_CHECK(string(p.ns));
        out += ",\"$id\":";
        wrap("$oid", p.id.to_hex());
        out += "}}";
        return {};
      }
      case Kind::JavaScriptCode:
        out += "{\"$code\":";
        NB_CHECK(string(v.as<JavaScriptCode>().code));
        out += '}';
        return {};
      case Kind::Symbol:
        out += "{\"$symbol\":";
        NB_CHECK(string(v.as<Symbol>().value));
        out += '}';
        return {};
      case Kind::JavaScriptCodeWithScope: {
        const JavaScriptCodeWithScope& c = v.as<JavaScriptCodeWithScope>();
        out += "{\"$code\":";
        NB_CHECK(string(c.code));
        out += ",\"$scope\":";
        NB_CHECK(document(c.scope, depth + 1));
        out += '}';
        return {};
      }
      case Kind::Int32:
        wrap("$numberInt", std::to_string(v.as<int32_t>()));
        return {};
      case Kind::Timestamp: {
        const Timestamp& t = v.as<Timestamp>();
        out += "{\"$timestamp\":{\"t\":" + std::to_string(t.time) +
               ",\"i\":" + std::to_string(t.increment) + "}}";
        return {};
      }
      case Kind::Int64:
        wrap("$numberLong", std::to_string(v.as<int64_t>()));
        return {};
      case Kind::Decimal128:
        wrap("$numberDecimal", v.as<Decimal128>().to_string());
        return {};
      case Kind::MinKey:
        out += "{\"$minKey\":1}";
        return {};
      case Kind::MaxKey:
        out += "{\"$maxKey\":1}";
        return {};
    }
    return {};
  }

  Status document(const Document& doc, int depth) {
    if (depth > MAX_NESTING_DEPTH) return too_deep();
    out += '{';
    bool first = true;
    for (const Element& e : doc) {
      if (!first) out += ',';
      first = false;
      NB_CHECK(string(e.key));
      out += ':';
      NB_CHECK(value(e.value, depth));
    }
    out += '}';
    return {};
  }

 private:
  static std::unexpected<Error> too_deep() {
    return error(ErrorKind::TooDeep,
                 "document nesting deeper than " + std::to_string(MAX_NESTING_DEPTH) + " levels");
  }

  // {"<key>":"<text>"} for texts that need no escaping (digits, hex, number spellings).
  void wrap(const char* key, const std::string& text) {
    out += "{\"";
    out += key;
    out += "\":\"";
    out += text;
    out += "\"}";
  }

  Status string(std::string_view s) {
    if (!is_valid_utf8(s)) {
      return error(ErrorKind::InvalidUtf8, "a string to be written as JSON is not valid UTF-8");
    }
    append_json_string(out, s);
    return {};
  }
};

}  // namespace

Result<std::string> to_extjson(const Document& doc) {
  Writer w;
  NB_CHECK(w.document(doc, 1));
  return std::move(w.out);
}

Result<std::string> to_extjson(const Value& value) {
  Writer w;
  NB_CHECK(w.value(value, 0));
  return std::move(w.out);
}

}  // namespace nimbat::bson
