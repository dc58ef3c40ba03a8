#include "bson/value.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <unordered_map>

namespace nimbat::bson {

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Double:
      return "double";
    case Kind::String:
      return "string";
    case Kind::Document:
      return "object";
    case Kind::Array:
      return "array";
    case Kind::Binary:
      return "binData";
    case Kind::Undefined:
      return "undefined";
    case Kind::ObjectId:
      return "objectId";
    case Kind::Boolean:
      return "bool";
    case Kind::DateTime:
      return "date";
    case Kind::Null:
      return "null";
    case Kind::RegularExpression:
      return "regex";
    case Kind::DbPointer:
      return "dbPointer";
    case Kind::JavaScriptCode:
      return "javascript";
    case Kind::Symbol:
      return "symbol";
    case Kind::JavaScriptCodeWithScope:
      return "javascriptWithScope";
    case Kind::Int32:
      return "int";
    case Kind::Timestamp:
      return "timestamp";
    case Kind::Int64:
      return "long";
    case Kind::Decimal128:
      return "decimal";
    case Kind::MaxKey:
      return "maxKey";
    case Kind::MinKey:
      return "minKey";
  }
  return "unknown";
}

// Positions of a document's keys (the first field of each), by open addressing over a table at
// most half full. It holds positions only and reads the keys in the document's fields, so it stays
// right when the fields move with their vector; it follows appends and hidden fields, and every
// other change drops it. A hidden field's slot stays in the table as a tombstone (its key never
// equals one looked up) or, when a later field has the same key, moves to that field: the later
// fields of a key are chained from the first, so hiding the first uncovers the next.
class Document::KeyIndex {
 public:
  explicit KeyIndex(const std::vector<Element>& fields) {
    size_t capacity = 16;
    while (capacity < fields.size() * 2) capacity *= 2;
    slots_.assign(capacity, Slot{});
    for (size_t i = 0; i < fields.size(); ++i) add(fields, i);
  }

  std::optional<size_t> find(const std::vector<Element>& fields, std::string_view key) const {
    const Slot* slot = find_slot(fields, key);
    if (slot == nullptr) return std::nullopt;
    return slot->position_plus_one - 1;
  }

  // Takes in the field at `position`; when an earlier field has its key, it is chained after it.
  void add(const std::vector<Element>& fields, size_t position) {
    if ((used_ + 1) * 2 > slots_.size()) grow(fields);
    const std::string& key = fields[position].key;
    const size_t hash = std::hash<std::string_view>{}(key);
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.position_plus_one == 0) {
        slot = Slot{static_cast<uint32_t>(position + 1), static_cast<uint32_t>(hash)};
        ++used_;
        return;
      }
      if (slot.hash == static_cast<uint32_t>(hash) &&
          fields[slot.position_plus_one - 1].key == key) {
        const auto first = static_cast<uint32_t>(slot.position_plus_one - 1);
        auto last = last_same_.find(first);
        const uint32_t tail = last != last_same_.end() ? last->second : first;
        next_same_[tail] = static_cast<uint32_t>(position);
        last_same_[first] = static_cast<uint32_t>(position);
        return;
      }
    }
  }

  // The field at the position found for `key` is being hidden: its slot moves to the next field
  // with the key, or stays as a tombstone.
  void hide(const std::vector<Element>& fields, std::string_view key) {
    Slot* slot = const_cast<Slot*>(find_slot(fields, key));
    const auto first = static_cast<uint32_t>(slot->position_plus_one - 1);
    auto next = next_same_.find(first);
    if (next == next_same_.end()) return;
    const uint32_t second = next->second;
    next_same_.erase(next);
    slot->position_plus_one = second + 1;
    auto last = last_same_.find(first);
    if (last->second != second) last_same_[second] = last->second;
    last_same_.erase(last);
  }

 private:
  struct Slot {
    uint32_t position_plus_one = 0;  // 0: empty
    uint32_t hash = 0;
  };

  const Slot* find_slot(const std::vector<Element>& fields, std::string_view key) const {
    const size_t hash = std::hash<std::string_view>{}(key);
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.position_plus_one == 0) return nullptr;
      if (slot.hash == static_cast<uint32_t>(hash) &&
          fields[slot.position_plus_one - 1].key == key) {
        return &slot;
      }
    }
  }

  void grow(const std::vector<Element>& fields) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{});
    used_ = 0;
    const size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.position_plus_one == 0) continue;
      const std::string& key = fields[slot.position_plus_one - 1].key;
      if (key == HIDDEN_KEY) continue;  // a tombstone
      const size_t hash = std::hash<std::string_view>{}(key);
      size_t i = hash & mask;
      while (slots_[i].position_plus_one != 0) i = (i + 1) & mask;
      slots_[i] = slot;
      ++used_;
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
  // Only for keys that more than one field has: the next field with the key, by position, and
  // the last one, by the position of the first field still in reach.
  std::unordered_map<uint32_t, uint32_t> next_same_;
  std::unordered_map<uint32_t, uint32_t> last_same_;
};

Document::Document(const Document& other) : fields_(other.fields_) {}

Document::Document(Document&& other) noexcept
    : fields_(std::move(other.fields_)),
      lookup_state_(other.lookup_state_.exchange(0, std::memory_order_relaxed)) {}

Document& Document::operator=(const Document& other) {
  if (this != &other) {
    forget_index();
    fields_ = other.fields_;
  }
  return *this;
}

Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    forget_index();
    fields_ = std::move(other.fields_);
    lookup_state_.store(other.lookup_state_.exchange(0, std::memory_order_relaxed),
                        std::memory_order_relaxed);
  }
  return *this;
}

Document::~Document() { forget_index(); }

void Document::drop_index(uintptr_t state) {
  if (state >= INDEX_ADDRESS_MIN) delete reinterpret_cast<KeyIndex*>(state);
}

void Document::index_appended() {
  reinterpret_cast<KeyIndex*>(lookup_state_.load(std::memory_order_relaxed))
      ->add(fields_, fields_.size() - 1);
}

std::optional<size_t> Document::find(std::string_view key) const {
  uintptr_t state = lookup_state_.load(std::memory_order_acquire);
  if (state < INDEX_ADDRESS_MIN && fields_.size() >= INDEX_MIN_FIELDS) {
    // Counts this lookup; the one that reaches the count builds the index.
    while (state < INDEX_ADDRESS_MIN) {
      if (state + 1 < INDEX_AFTER_LOOKUPS) {
        if (lookup_state_.compare_exchange_weak(state, state + 1, std::memory_order_relaxed,
                                                std::memory_order_acquire)) {
          break;
        }
        continue;
      }
      auto* index = new KeyIndex(fields_);
      const auto built = reinterpret_cast<uintptr_t>(index);
      if (lookup_state_.compare_exchange_strong(state, built, std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
        state = built;
      } else {
        delete index;  // another reader built one first (state now says so), or counted
      }
    }
  }
  if (state >= INDEX_ADDRESS_MIN)
    return reinterpret_cast<const KeyIndex*>(state)->find(fields_, key);
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].key == key) return i;
  }
  return std::nullopt;
}

const Value* Document::get(std::string_view key) const {
  const std::optional<size_t> i = find(key);
  return i ? &fields_[*i].value : nullptr;
}

Value* Document::get_mut(std::string_view key) {
  const std::optional<size_t> i = find(key);
  return i ? &fields_[*i].value : nullptr;
}

std::optional<size_t> Document::index_of(std::string_view key) const { return find(key); }

void Document::set(std::string_view key, Value value) {
  if (Value* existing = get_mut(key)) {
    *existing = std::move(value);
    return;
  }
  append(std::string(key), std::move(value));
}

void Document::insert_at(size_t pos, std::string key, Value value) {
  forget_index();
  if (pos > fields_.size()) pos = fields_.size();
  fields_.insert(fields_.begin() + static_cast<ptrdiff_t>(pos),
                 Element{std::move(key), std::move(value)});
}

std::optional<Value> Document::remove(std::string_view key) {
  const std::optional<size_t> i = find(key);
  if (!i) return std::nullopt;
  forget_index();
  Value v = std::move(fields_[*i].value);
  fields_.erase(fields_.begin() + static_cast<ptrdiff_t>(*i));
  return v;
}

std::optional<Value> Document::hide(std::string_view key) {
  uintptr_t state = lookup_state_.load(std::memory_order_relaxed);
  if (state < INDEX_ADDRESS_MIN) {
    if (fields_.size() < INDEX_MIN_FIELDS) return remove(key);
    state = reinterpret_cast<uintptr_t>(new KeyIndex(fields_));
    lookup_state_.store(state, std::memory_order_relaxed);
  }
  auto* index = reinterpret_cast<KeyIndex*>(state);
  const std::optional<size_t> i = index->find(fields_, key);
  if (!i) return std::nullopt;
  index->hide(fields_, key);
  Element& field = fields_[*i];
  Value v = std::move(field.value);
  field.value = Value();
  field.key = HIDDEN_KEY;
  return v;
}

void Document::drop_hidden() {
  auto hidden = [](const Element& e) { return e.key == HIDDEN_KEY; };
  auto first = std::find_if(fields_.begin(), fields_.end(), hidden);
  if (first == fields_.end()) return;
  forget_index();
  fields_.erase(std::remove_if(first, fields_.end(), hidden), fields_.end());
}

Kind Value::kind() const {
  static_assert(std::variant_size_v<Variant> == ALL_KINDS.size());
  return ALL_KINDS[v_.index()];
}

bool Value::operator==(const Value& other) const {
  if (v_.index() != other.v_.index()) return false;
  if (const double* a = get_if<double>()) {
    double b = other.as<double>();
    return *a == b || (std::isnan(*a) && std::isnan(b));
  }
  return v_ == other.v_;
}

}  // namespace nimbat::bson
