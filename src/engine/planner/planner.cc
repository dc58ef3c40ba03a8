#include "engine/planner/planner.h"

#include <string>
#include <string_view>
#include <utility>

#include "engine/expr/sort_spec.h"
#include "engine/geo/shape.h"
#include "engine/index/collation.h"
#include "engine/index/key_spec.h"
#include "engine/values/numbers.h"
#include "engine/values/projection.h"

namespace nimbat::engine {

namespace {

using bson::Document;
using bson::Value;

constexpr double METRES_PER_RADIAN = 6371000.0;
constexpr double DEFAULT_MAX_NEAR_METRES = 20000000.0;

const Value* field_of(const Document* doc, std::string_view key) {
  return doc ? doc->get(key) : nullptr;
}

PlannedQuery collection_scan(std::string reason) {
  return PlannedQuery{std::move(reason), QueryPlan{CollectionScan{}}, COLLECTION_SCAN_COST};
}

// The value an equality on a field compares with: the value itself, or x of {$eq: x}. A BSON
// regex on its own selects the strings it matches, which no key seek finds.
const Value* equality_value(const Value& v) {
  const Document* d = v.as_document();
  if (!d) return v.is<bson::Regex>() ? nullptr : &v;
  if (d->size() == 1 && d->at(0).key == "$eq") return &d->at(0).value;
  return nullptr;
}

// A key field the decoded key document holds under that name (it names fields by their whole
// path, so a dotted path would not be found by the matcher or the projection).
bool is_plain_key_field(const Document& keys, std::string_view name) {
  return name.find('.') == std::string_view::npos && keys.contains(name);
}

// Whether an index-only answer gives what the stored documents would: the projection includes at
// least one field besides _id and every included field is a key field; it is not an exclusion
// (which keeps every other field of the document) and holds no expression (which could read
// other fields); and every field the filter names is a key field or _id. The decoded key gives the
// stored values with their kinds, _id included.
bool projection_is_covered(const Document& projection, const Document& keys,
                           const Document& filter) {
  bool includes_key_field = false;
  for (const auto& entry : projection) {
    if (entry.key == "_id") continue;
    // An integer or boolean zero makes find exclude fields: never covered. A Double 0 is left out.
    if (projection_flag_is_zero(entry.value, DoubleZero::IsExpression)) return false;
    if (projection_flag_is_zero(entry.value, DoubleZero::Excludes)) continue;
    if (!number_as_double(entry.value) && !entry.value.is<bool>()) return false;
    if (!is_plain_key_field(keys, entry.key)) return false;
    includes_key_field = true;
  }
  if (!includes_key_field) return false;
  for (const auto& entry : filter) {
    if (entry.key != "_id" && !is_plain_key_field(keys, entry.key)) return false;
  }
  return true;
}

std::optional<PlannedQuery> btree_candidate(const IndexSpec& spec, const Document& filter,
                                            const Document* projection) {
  if (spec.keys.empty()) return std::nullopt;
  const std::string& field = spec.keys.at(0).key;
  const Value* v = filter.get(field);
  if (!v) return std::nullopt;
  const Value* eq = equality_value(*v);
  const bool range = !eq && is_range_condition(*v);
  auto equality_doc = [&] {
    Document d;
    d.append(field, *eq);
    return d;
  };
  if (projection && projection_is_covered(*projection, spec.keys, filter)) {
    if (eq) {
      return PlannedQuery{
          "Covering index on '" + field + "' (no document fetch needed)",
          QueryPlan{CoveringIndexScan{spec.name, spec.keys, *projection, equality_doc()}},
          COVERING_EQUALITY_COST};
    }
    if (range) {
      return PlannedQuery{
          "Covering index range scan on '" + field + "' (no document fetch needed)",
          QueryPlan{CoveringIndexScan{spec.name, spec.keys, *projection, std::nullopt}},
          COVERING_RANGE_COST};
    }
    return std::nullopt;
  }
  if (eq) {
    return PlannedQuery{"Equality query on indexed field '" + field + "'",
                        QueryPlan{IndexEqualitySeek{spec.name, spec.keys, equality_doc()}},
                        EQUALITY_SEEK_COST};
  }
  if (range) {
    return PlannedQuery{"Range query on indexed field '" + field + "'",
                        QueryPlan{IndexRangeScan{spec.name, spec.keys}}, RANGE_SCAN_COST};
  }
  return std::nullopt;
}

// The filter's plain field conditions, including those inside top-level $and arrays; a later
// condition on a field replaces an earlier one.
Document flat_geo_view(const Document& filter) {
  Document flat;
  for (const auto& entry : filter) {
    if (!entry.key.starts_with('$')) flat.set(entry.key, entry.value);
  }
  for (const auto& entry : filter) {
    if (entry.key != "$and") continue;
    const bson::Array* clauses = entry.value.as_array();
    if (!clauses) continue;
    for (const auto& clause : *clauses) {
      const Document* d = clause.as_document();
      if (!d) continue;
      for (const auto& inner : *d) {
        if (!inner.key.starts_with('$')) flat.set(inner.key, inner.value);
      }
    }
  }
  return flat;
}

std::optional<GeoShape> geometry_shape(const Value* operand) {
  const Document* op = operand ? operand->as_document() : nullptr;
  const Value* geometry = field_of(op, "$geometry");
  const Document* g = geometry ? geometry->as_document() : nullptr;
  if (!g) return std::nullopt;
  auto shape = parse_geo_shape(*g);
  if (!shape) return std::nullopt;
  return std::move(*shape);
}

std::optional<PlannedQuery> geo_candidate(const IndexSpec& spec, const Document& filter) {
  const std::string& field = spec.keys.at(0).key;
  const Document flat = flat_geo_view(filter);
  const Value* cv = flat.get(field);
  const Document* c = cv ? cv->as_document() : nullptr;
  if (!c) return std::nullopt;

  std::optional<double> max_distance;
  std::optional<double> min_distance;
  if (const Value* m = c->get("$maxDistance")) max_distance = number_as_double(*m);
  if (const Value* m = c->get("$minDistance")) min_distance = number_as_double(*m);

  const Value* near = c->get("$near");
  if (!near) near = c->get("$nearSphere");
  std::optional<GeoPointArg> point;
  if (near) {
    if (const Document* nd = near->as_document()) {
      if (const Value* m = nd->get("$maxDistance")) {
        if (auto n = number_as_double(*m)) max_distance = n;
      }
      if (const Value* m = nd->get("$minDistance")) {
        if (auto n = number_as_double(*m)) min_distance = n;
      }
      const Value* geometry = nd->get("$geometry");
      const Document* g = geometry ? geometry->as_document() : nullptr;
      const Value* type = field_of(g, "type");
      const Value* coordinates = field_of(g, "coordinates");
      if (type && type->as_string() && *type->as_string() == "Point" && coordinates) {
        point = coordinates_point(*coordinates);
      }
    } else if (near->as_array()) {
      point = coordinates_point(*near);
    }
  }
  if (point) {
    return PlannedQuery{
        "$near / $nearSphere on 2dsphere field '" + field + "'",
        QueryPlan{GeoNearScan{spec.name, field, point->longitude, point->latitude,
                              max_distance.value_or(DEFAULT_MAX_NEAR_METRES), min_distance}},
        GEO_NEAR_COST};
  }

  if (auto shape = geometry_shape(c->get("$geoIntersects"))) {
    return PlannedQuery{"$geoIntersects on 2dsphere field '" + field + "'",
                        QueryPlan{GeoShapeScan{spec.name, field, shape_covering(*shape)}},
                        GEO_SHAPE_COST};
  }

  const Value* within = c->get("$geoWithin");
  if (const Document* w = within ? within->as_document() : nullptr) {
    if (auto cs = center_sphere_operand(*w)) {
      return PlannedQuery{
          "$geoWithin $centerSphere on 2dsphere field '" + field + "'",
          QueryPlan{GeoCenterSphereScan{spec.name, field, cs->longitude, cs->latitude,
                                        cs->radius_radians * METRES_PER_RADIAN}},
          GEO_CENTER_SPHERE_COST};
    }
    if (auto shape = geometry_shape(within)) {
      return PlannedQuery{"$geoWithin $geometry on 2dsphere field '" + field + "'",
                          QueryPlan{GeoShapeScan{spec.name, field, shape_covering(*shape)}},
                          GEO_SHAPE_COST};
    }
  }
  return std::nullopt;
}

std::optional<PlannedQuery> index_candidate(const IndexSpec& spec, const Document& filter,
                                            const Document* projection) {
  if (is_single_geo_key(spec.keys)) return geo_candidate(spec, filter);
  switch (effective_index_type(spec.keys, spec.options.index_type)) {
    case IndexType::Text: {
      if (!filter.contains("$text")) return std::nullopt;
      auto fields = text_index_fields(spec.keys);
      if (fields.empty()) return std::nullopt;
      std::string reason = "Text index '" + spec.name + "'";
      return PlannedQuery{std::move(reason),
                          QueryPlan{TextIndexSearch{spec.name, std::move(fields)}},
                          TEXT_SEARCH_COST};
    }
    case IndexType::VectorSearch: {
      if (spec.keys.size() != 1) return std::nullopt;
      const std::string& field = spec.keys.at(0).key;
      if (!filter.contains(field)) return std::nullopt;
      const auto& vo = spec.options.vector_options;
      if (!vo || vo->dimensions == 0) return std::nullopt;
      return PlannedQuery{
          "Vector index '" + spec.name + "' on field '" + field + "'",
          QueryPlan{VectorIndexSearch{spec.name, field, vo->dimensions, vo->metric,
                                      vo->indexing_method, vo->m, vo->ef_construction}},
          VECTOR_SEARCH_COST};
    }
    case IndexType::Bitmap: {
      if (spec.keys.empty()) return std::nullopt;
      const std::string& field = spec.keys.at(0).key;
      if (!filter.contains(field)) return std::nullopt;
      return PlannedQuery{"Bitmap index '" + spec.name + "' on field '" + field + "'",
                          QueryPlan{BitmapIndexScan{spec.name, field}}, BITMAP_SCAN_COST};
    }
    case IndexType::Prefix: {
      if (spec.keys.empty()) return std::nullopt;
      if (!filter.contains(spec.keys.at(0).key)) return std::nullopt;
      const uint64_t length = spec.options.prefix_options
                                  ? spec.options.prefix_options->prefix_length
                                  : DEFAULT_PREFIX_PROBE_LENGTH;
      return PlannedQuery{
          "Prefix index '" + spec.name + "' (prefix_length=" + std::to_string(length) + ")",
          QueryPlan{PrefixIndexScan{spec.name, spec.keys, length}}, PREFIX_SCAN_COST};
    }
    default:
      // bTree, and a declared 2dsphere index whose keys name no single geospatial field (it keeps
      // B-tree rows).
      return btree_candidate(spec, filter, projection);
  }
}

// Whether the filter's condition on `field` is a $vector query.
bool holds_vector_query(const Document& filter, std::string_view field) {
  const Value* v = filter.get(field);
  const Document* d = v ? v->as_document() : nullptr;
  return d && d->contains("$vector");
}

PlannedQuery plan_or(const Document& filter, const bson::Array& branches,
                     std::span<const IndexSpec> specs) {
  if (branches.empty()) return collection_scan("Empty $or");
  Document outer;
  for (const auto& entry : filter) {
    if (entry.key != "$or") outer.append(entry.key, entry.value);
  }
  OrUnion plan;
  for (const auto& element : branches) {
    const Document* d = element.as_document();
    if (!d) return collection_scan("$or requires array of documents");
    Document branch = outer;
    for (const auto& entry : *d) branch.set(entry.key, entry.value);
    PlannedQuery planned = plan_query(branch, specs, nullptr);
    if (planned.plan.kind() == PlanKind::CollectionScan) {
      return collection_scan("$or branch falls back to collection scan");
    }
    plan.branches.push_back(std::move(planned.plan));
  }
  return PlannedQuery{"Union of indexed $or branches", QueryPlan{std::move(plan)}, OR_UNION_COST};
}

// The ±1 directions of a key or sort document in order (+1 or -1); other values are left out.
struct Direction {
  std::string_view field;
  int sign;
};

std::optional<int> unit_direction(const Value& v) {
  int64_t n;
  if (const auto* i = v.get_if<int32_t>()) {
    n = *i;
  } else if (const auto* l = v.get_if<int64_t>()) {
    n = *l;
  } else {
    return std::nullopt;
  }
  if (n == 1 || n == -1) return static_cast<int>(n);
  return std::nullopt;
}

std::vector<Direction> unit_directions(const Document& d) {
  std::vector<Direction> out;
  for (const auto& entry : d) {
    if (auto sign = unit_direction(entry.value)) out.push_back({entry.key, *sign});
  }
  return out;
}

// Every entry of a sort document with the direction the document sort gives it.
std::vector<Direction> sort_document_directions(const Document& sort) {
  std::vector<Direction> out;
  for (const auto& entry : sort) out.push_back({entry.key, sort_direction(entry.value)});
  return out;
}

// The leading key fields of an index whose directions are +-1. A field with another value still
// orders the rows, so the fields after it cannot give an order on their own.
std::vector<Direction> leading_unit_directions(const Document& keys) {
  std::vector<Direction> out;
  for (const auto& entry : keys) {
    auto sign = unit_direction(entry.value);
    if (!sign) break;
    out.push_back({entry.key, *sign});
  }
  return out;
}

// Whether the index order serves the sort: nullopt when it cannot, else whether it must be read
// backwards.
std::optional<bool> index_gives_order(const std::vector<Direction>& index_fields,
                                      const std::vector<Direction>& sort_fields) {
  if (index_fields.size() < sort_fields.size()) return std::nullopt;
  bool all_same = true;
  bool all_opposite = true;
  for (size_t i = 0; i < sort_fields.size(); ++i) {
    if (index_fields[i].field != sort_fields[i].field) return std::nullopt;
    if (index_fields[i].sign == sort_fields[i].sign) {
      all_opposite = false;
    } else {
      all_same = false;
    }
  }
  if (all_same) return false;
  if (all_opposite) return true;
  return std::nullopt;
}

// An index whose collation folds or converts strings orders its rows by the collated text, not
// by the values' sort order.
bool collation_reorders_keys(const IndexSpec& spec) {
  if (!spec.options.collation) return false;
  const Collation c = parse_collation(*spec.options.collation);
  return c.numeric_ordering || c.strength < 3;
}

}  // namespace

bool is_range_condition(const Value& value) {
  const Document* d = value.as_document();
  if (!d) return false;
  for (const auto& entry : *d) {
    if (entry.key == "$gt" || entry.key == "$gte" || entry.key == "$lt" || entry.key == "$lte") {
      return true;
    }
  }
  return false;
}

std::optional<GeoPointArg> coordinates_point(const Value& value) {
  const bson::Array* a = value.as_array();
  if (!a || a->size() < 2) return std::nullopt;
  auto lon = number_as_double((*a)[0]);
  auto lat = number_as_double((*a)[1]);
  if (!lon || !lat) return std::nullopt;
  return GeoPointArg{*lon, *lat};
}

std::optional<CenterSphereArg> center_sphere_operand(const Document& geo_within) {
  const Value* cs = geo_within.get("$centerSphere");
  const bson::Array* a = cs ? cs->as_array() : nullptr;
  if (!a || a->size() < 2) return std::nullopt;
  auto center = coordinates_point((*a)[0]);
  auto radius = number_as_double((*a)[1]);
  if (!center || !radius || *radius < 0) return std::nullopt;
  return CenterSphereArg{center->longitude, center->latitude, *radius};
}

PlannedQuery keep_cheaper_plan(std::optional<PlannedQuery> best, PlannedQuery candidate) {
  if (!best || candidate.cost < best->cost) return candidate;
  return std::move(*best);
}

bool query_implies_partial_filter(const IndexSpec& spec, const Document& filter) {
  const auto& partial = spec.options.partial_filter_expression;
  if (!partial || partial->empty()) return true;
  for (const auto& [k, p] : *partial) {
    const Value* q = filter.get(k);
    if (!q) return false;
    const Document* pd = p.as_document();
    const Document* qd = q->as_document();
    if (pd && qd) {
      for (const auto& [op, pv] : *pd) {
        const Value* qv = qd->get(op);
        if (!qv) return false;
        if (*qv == pv) continue;
        auto pn = number_as_double(pv);
        auto qn = number_as_double(*qv);
        if (!pn || !qn) return false;
        if (op == "$gt" || op == "$gte") {
          if (!(*pn <= *qn)) return false;
        } else if (op == "$lt" || op == "$lte") {
          if (!(*pn >= *qn)) return false;
        } else {
          return false;
        }
      }
    } else if (!(*q == p)) {
      return false;
    }
  }
  return true;
}

PlannedQuery plan_query(const Document& filter, std::span<const IndexSpec> specs,
                        const Document* projection) {
  if (filter.empty()) return collection_scan("Empty query requires full collection scan");
  if (const Value* or_value = filter.get("$or")) {
    if (const bson::Array* branches = or_value->as_array()) {
      return plan_or(filter, *branches, specs);
    }
  }
  std::optional<PlannedQuery> best;
  for (const IndexSpec& spec : specs) {
    if (!query_implies_partial_filter(spec, filter)) continue;
    auto candidate = index_candidate(spec, filter, projection);
    if (!candidate) continue;
    // Only the vector plan can answer a $vector condition (the matcher does not know it; the
    // plan applies the rest of the filter to its hits), so it wins whatever else is cheaper.
    if (const auto* vector = candidate->plan.get_if<VectorIndexSearch>();
        vector && holds_vector_query(filter, vector->field)) {
      return std::move(*candidate);
    }
    best = keep_cheaper_plan(std::move(best), std::move(*candidate));
  }
  if (!best) return collection_scan("No suitable index found");
  return std::move(*best);
}

PlannedQuery plan_sort_order(const Document& filter, std::span<const IndexSpec> specs,
                             const Document* projection, const Document* sort,
                             std::optional<int64_t> limit) {
  PlannedQuery base = plan_query(filter, specs, projection);
  if (!sort || !limit || *limit <= 0) return base;
  if (const auto* vector = base.plan.get_if<VectorIndexSearch>();
      vector && holds_vector_query(filter, vector->field)) {
    return base;
  }
  // A sort without a +-1 entry is left to the sort itself.
  if (unit_directions(*sort).empty()) return base;
  // The scan's order replaces the sort, so it must be the order the sort would give: that sort
  // reads every entry, a number below zero as descending and every other value as ascending. The
  // index must order by all of them.
  const std::vector<Direction> sort_fields = sort_document_directions(*sort);
  for (const IndexSpec& spec : specs) {
    if (effective_index_type(spec.keys, spec.options.index_type) != IndexType::BTree) continue;
    if (!query_implies_partial_filter(spec, filter)) continue;
    if (collation_reorders_keys(spec)) continue;
    auto reverse = index_gives_order(leading_unit_directions(spec.keys), sort_fields);
    if (!reverse) continue;
    const uint64_t cost = 2 * static_cast<uint64_t>(*limit);
    if (cost >= base.cost) return base;
    return PlannedQuery{
        "Index '" + spec.name + "' provides sort order" + (*reverse ? " (reverse)" : ""),
        QueryPlan{SortedIndexScan{spec.name, spec.keys, *limit, *reverse}}, cost};
  }
  return base;
}

std::string_view plan_stage_name(const QueryPlan& plan) {
  switch (plan.kind()) {
    case PlanKind::CollectionScan:
      return "COLLSCAN";
    case PlanKind::IndexRangeScan:
      return "IXSCAN";
    case PlanKind::IndexEqualitySeek:
      return "IXSEEK";
    case PlanKind::CoveringIndexScan:
      return "IXSCAN_COVERING";
    case PlanKind::SortedIndexScan:
      return "IXSCAN_SORTED";
    case PlanKind::VectorIndexSearch:
      return "VECTOR_SEARCH";
    case PlanKind::BitmapIndexScan:
      return "BITMAP_SCAN";
    case PlanKind::TextIndexSearch:
      return "TEXT_SCAN";
    case PlanKind::PrefixIndexScan:
      return "PREFIX_SCAN";
    case PlanKind::GeoNearScan:
    case PlanKind::GeoCenterSphereScan:
    case PlanKind::GeoShapeScan:
      return "GEO";
    case PlanKind::OrUnion:
      return "OR_UNION";
  }
  return "COLLSCAN";
}

std::optional<std::string_view> plan_index_name(const QueryPlan& plan) {
  return std::visit(
      [](const auto& p) -> std::optional<std::string_view> {
        if constexpr (requires { p.index_name; }) {
          return std::string_view(p.index_name);
        } else {
          return std::nullopt;
        }
      },
      plan.value);
}

}  // namespace nimbat::engine
