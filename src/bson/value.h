// BSON values and documents: the one in-memory form every layer uses.
//
// `Value` is a tagged union over the 21 BSON kinds. `Document` keeps its fields in insertion order;
// lookups are by key (first occurrence), removal keeps the order of the remaining fields. Documents
// are stored on disk as raw bytes (see codec.h); this tree form is for code that inspects or
// rewrites values.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/invariant.h"

namespace nimbat::bson {

// The element type bytes of the wire format.
enum class Kind : uint8_t {
  Double = 0x01,
  String = 0x02,
  Document = 0x03,
  Array = 0x04,
  Binary = 0x05,
  Undefined = 0x06,
  ObjectId = 0x07,
  Boolean = 0x08,
  DateTime = 0x09,
  Null = 0x0A,
  RegularExpression = 0x0B,
  DbPointer = 0x0C,
  JavaScriptCode = 0x0D,
  Symbol = 0x0E,
  JavaScriptCodeWithScope = 0x0F,
  Int32 = 0x10,
  Timestamp = 0x11,
  Int64 = 0x12,
  Decimal128 = 0x13,
  MaxKey = 0x7F,
  MinKey = 0xFF,
};

// Every kind, in the order of Value's alternatives.
inline constexpr std::array<Kind, 21> ALL_KINDS = {Kind::Double,
                                                   Kind::String,
                                                   Kind::Document,
                                                   Kind::Array,
                                                   Kind::Binary,
                                                   Kind::Undefined,
                                                   Kind::ObjectId,
                                                   Kind::Boolean,
                                                   Kind::DateTime,
                                                   Kind::Null,
                                                   Kind::RegularExpression,
                                                   Kind::DbPointer,
                                                   Kind::JavaScriptCode,
                                                   Kind::Symbol,
                                                   Kind::JavaScriptCodeWithScope,
                                                   Kind::Int32,
                                                   Kind::Timestamp,
                                                   Kind::Int64,
                                                   Kind::Decimal128,
                                                   Kind::MinKey,
                                                   Kind::MaxKey};

// The name used for a kind in error texts and `$type` ("double", "string", "object", ...).
std::string_view kind_name(Kind kind);

struct ObjectId {
  std::array<uint8_t, 12> bytes{};

  // A fresh id: 4-byte big-endian seconds, 5 random bytes drawn once per process, and a 3-byte
  // big-endian counter seeded randomly and incremented for every new id.
  static ObjectId generate();
  // Parses exactly 24 hexadecimal digits (either case).
  static std::optional<ObjectId> from_hex(std::string_view hex);
  // 24 lowercase hexadecimal digits.
  std::string to_hex() const;
  uint32_t timestamp() const;

  auto operator<=>(const ObjectId&) const = default;
};

struct Binary {
  uint8_t subtype = 0;
  std::vector<uint8_t> bytes;
  bool operator==(const Binary&) const = default;
};

struct Regex {
  std::string pattern;
  std::string options;
  bool operator==(const Regex&) const = default;
};

struct Timestamp {
  uint32_t time = 0;
  uint32_t increment = 0;
  bool operator==(const Timestamp&) const = default;
};

// IEEE 754-2008 decimal128 in its BID encoding, kept as the 16 little-endian bytes of the wire.
struct Decimal128 {
  std::array<uint8_t, 16> bytes{};
  // Canonical text ("1.5", "-0", "NaN", "Infinity", "1E+3" ...), as other BSON tools print it.
  std::string to_string() const;
  // Parses the text forms to_string produces (and ordinary decimal notation); nullopt when the
  // text is not a number or does not fit.
  static std::optional<Decimal128> from_string(std::string_view text);
  bool operator==(const Decimal128&) const = default;
};

struct DateTime {
  int64_t millis = 0;  // since the Unix epoch, UTC
  bool operator==(const DateTime&) const = default;
};

struct JavaScriptCode {
  std::string code;
  bool operator==(const JavaScriptCode&) const = default;
};

struct Symbol {
  std::string value;
  bool operator==(const Symbol&) const = default;
};

struct DbPointer {
  std::string ns;
  ObjectId id;
  bool operator==(const DbPointer&) const = default;
};

struct Null {
  bool operator==(const Null&) const = default;
};
struct Undefined {
  bool operator==(const Undefined&) const = default;
};
struct MinKey {
  bool operator==(const MinKey&) const = default;
};
struct MaxKey {
  bool operator==(const MaxKey&) const = default;
};

class Value;
struct Element;
using Array = std::vector<Value>;

class Document {
 public:
  Document() = default;
  Document(std::initializer_list<Element> fields);
  Document(const Document& other);
  Document(Document&& other) noexcept;
  Document& operator=(const Document& other);
  Document& operator=(Document&& other) noexcept;
  ~Document();

  size_t size() const;
  bool empty() const;

  using iterator = std::vector<Element>::iterator;
  using const_iterator = std::vector<Element>::const_iterator;
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  Element& at(size_t i);
  const Element& at(size_t i) const;

  // First field with this key, or null.
  const Value* get(std::string_view key) const;
  Value* get_mut(std::string_view key);
  bool contains(std::string_view key) const { return get(key) != nullptr; }
  std::optional<size_t> index_of(std::string_view key) const;

  // Appends without looking for an existing field (decoders and builders that know keys are new).
  void append(std::string key, Value value);
  // Replaces the value of an existing field in place, else appends.
  void set(std::string_view key, Value value);
  // Inserts at a position (0 = first), shifting later fields.
  void insert_at(size_t pos, std::string key, Value value);
  // Removes the first field with this key, keeping the order of the others.
  std::optional<Value> remove(std::string_view key);
  // Removing many fields of a large document one after another: each removal shifts every later
  // field, so n removals cost n times the document. hide takes the first field with this key out
  // of reach of every lookup and change by key and hands back its value, in constant time once the
  // document has an index of its keys (a small document removes it at once); the field keeps its
  // place, under HIDDEN_KEY, until drop_hidden removes every hidden field in one pass. In between,
  // iteration, size() and copies still hold the hidden fields: the caller drops them before the
  // document is read any other way than by key.
  std::optional<Value> hide(std::string_view key);
  void drop_hidden();
  // The key of a hidden field: no BSON field name can hold a NUL byte.
  static constexpr std::string_view HIDDEN_KEY{"\0hidden", 7};
  void clear();

  const std::vector<Element>& fields() const { return fields_; }
  std::vector<Element>& fields();

  bool operator==(const Document& other) const;

 private:
  class KeyIndex;
  // The position of the first field with this key.
  std::optional<size_t> find(std::string_view key) const;
  // A change the index does not follow: it is dropped (and the lookups are counted anew).
  void forget_index();
  void drop_index(uintptr_t state);
  // The last field was appended: the index, when there is one, takes it in.
  void index_appended();

  std::vector<Element> fields_;
  // Lookups by key walk the fields until a document of at least INDEX_MIN_FIELDS fields has been
  // searched INDEX_AFTER_LOOKUPS times since its last change; then an index of its keys is built,
  // so that many lookups in a document of many fields (an update or a filter naming thousands of
  // them) cost time linear in the two sizes, not their product. The word holds either the count
  // of lookups so far or, once built, the index's address (never that small). It is atomic
  // because readers of one document may count and build at the same time (one index wins);
  // changes are not concurrent with anything, as for any container.
  static constexpr size_t INDEX_MIN_FIELDS = 32;
  static constexpr uintptr_t INDEX_AFTER_LOOKUPS = 8;
  static constexpr uintptr_t INDEX_ADDRESS_MIN = 4096;
  mutable std::atomic<uintptr_t> lookup_state_{0};
};

struct JavaScriptCodeWithScope {
  std::string code;
  Document scope;
  bool operator==(const JavaScriptCodeWithScope&) const = default;
};

class Value {
 public:
  using Variant = std::variant<double, std::string, Document, Array, Binary, Undefined, ObjectId,
                               bool, DateTime, Null, Regex, DbPointer, JavaScriptCode, Symbol,
                               JavaScriptCodeWithScope, int32_t, Timestamp, int64_t, Decimal128,
                               MinKey, MaxKey>;

  Value();
  Value(double d);
  Value(int32_t i);
  Value(int64_t i);
  Value(bool b);
  Value(const char* s);
  Value(std::string s);
  Value(std::string_view s);
  Value(Document d);
  Value(Array a);
  Value(Binary b);
  Value(Undefined u);
  Value(ObjectId o);
  Value(DateTime d);
  Value(Null n);
  Value(Regex r);
  Value(DbPointer p);
  Value(JavaScriptCode c);
  Value(Symbol s);
  Value(JavaScriptCodeWithScope c);
  Value(Timestamp t);
  Value(Decimal128 d);
  Value(MinKey m);
  Value(MaxKey m);
  // `int` is Int32 and `long`/`long long` are Int64 (int32_t and int64_t on this platform).
  Value(long long i);

  Kind kind() const;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  // The value as kind T. Precondition: is<T>() (callers test the kind first, or use get_if where
  // the kind comes from outside). A call on another kind is a fault of the caller, never of the
  // data: it stops the process through NB_INVARIANT instead of throwing std::bad_variant_access.
  template <class T>
  const T& as() const {
    const T* p = std::get_if<T>(&v_);
    NB_INVARIANT(p != nullptr, "bson::Value::as<T> on a value of another kind");
    return *p;
  }
  template <class T>
  T& as() {
    T* p = std::get_if<T>(&v_);
    NB_INVARIANT(p != nullptr, "bson::Value::as<T> on a value of another kind");
    return *p;
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&v_);
  }

  bool is_number() const {
    return is<double>() || is<int32_t>() || is<int64_t>() || is<Decimal128>();
  }
  const Document* as_document() const { return get_if<Document>(); }
  const Array* as_array() const { return get_if<Array>(); }
  const std::string* as_string() const { return get_if<std::string>(); }

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  // Structural equality: same kind and same payload (doubles by value, NaN equal to NaN). This is
  // not the query language's equality, which lives with the matcher.
  bool operator==(const Value& other) const;

 private:
  Variant v_;
};

struct Element {
  std::string key;
  Value value;
  bool operator==(const Element&) const = default;
};

// ---- inline members that need Element complete (clang instantiates the container and
// variant special members they use eagerly) ----

inline Document::Document(std::initializer_list<Element> fields) : fields_(fields) {}
inline Value::Value() : v_(Null{}) {}
inline Value::Value(double d) : v_(d) {}
inline Value::Value(int32_t i) : v_(i) {}
inline Value::Value(int64_t i) : v_(i) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(Document d) : v_(std::move(d)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Binary b) : v_(std::move(b)) {}
inline Value::Value(Undefined u) : v_(u) {}
inline Value::Value(ObjectId o) : v_(o) {}
inline Value::Value(DateTime d) : v_(d) {}
inline Value::Value(Null n) : v_(n) {}
inline Value::Value(Regex r) : v_(std::move(r)) {}
inline Value::Value(DbPointer p) : v_(std::move(p)) {}
inline Value::Value(JavaScriptCode c) : v_(std::move(c)) {}
inline Value::Value(Symbol s) : v_(std::move(s)) {}
inline Value::Value(JavaScriptCodeWithScope c) : v_(std::move(c)) {}
inline Value::Value(Timestamp t) : v_(t) {}
inline Value::Value(Decimal128 d) : v_(d) {}
inline Value::Value(MinKey m) : v_(m) {}
inline Value::Value(MaxKey m) : v_(m) {}
inline Value::Value(long long i) : v_(static_cast<int64_t>(i)) {}
inline size_t Document::size() const { return fields_.size(); }
inline bool Document::empty() const { return fields_.empty(); }
inline void Document::forget_index() {
  // A plain load first: most documents never have an index, and this runs on every change.
  if (lookup_state_.load(std::memory_order_relaxed) == 0) return;
  drop_index(lookup_state_.exchange(0, std::memory_order_relaxed));
}
inline void Document::clear() {
  forget_index();
  fields_.clear();
}
// Mutable access may change keys or their order.
inline Document::iterator Document::begin() {
  forget_index();
  return fields_.begin();
}
inline Document::iterator Document::end() {
  forget_index();
  return fields_.end();
}
inline Document::const_iterator Document::begin() const { return fields_.begin(); }
inline Document::const_iterator Document::end() const { return fields_.end(); }
inline Element& Document::at(size_t i) {
  forget_index();
  return fields_[i];
}
inline const Element& Document::at(size_t i) const { return fields_[i]; }
inline std::vector<Element>& Document::fields() {
  forget_index();
  return fields_;
}
inline void Document::append(std::string key, Value value) {
  fields_.push_back(Element{std::move(key), std::move(value)});
  if (lookup_state_.load(std::memory_order_relaxed) >= INDEX_ADDRESS_MIN) index_appended();
}
inline bool Document::operator==(const Document& other) const { return fields_ == other.fields_; }

}  // namespace nimbat::bson
