// Vector search: exact scan against the HNSW graph over random 128-dimensional vectors.
//
// For each collection size it reports the cold cost (reading the documents' vectors and building
// the graph, as the first graph search of a collection pays it), the per-query latency of an exact
// scan and of a search over the cached graph, their ratio, and recall@10 of the graph search
// against the exact answer, at the default graph settings (m 16, ef_construction 200, search ef
// 64).
//
// By default every component is an independent standard normal draw: the hardest case for a
// graph index, because in 128 independent dimensions nearest neighbours are barely nearer than any
// other point. `--intrinsic D` draws the vectors from a random D-dimensional subspace instead (plus
// a little noise), closer to how learned embeddings are spread.
//
//   vector_bench [sizes...] [--queries N] [--metric NAME] [--intrinsic D]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/index/vector_index.h"

namespace {

using nimbat::Result;
using nimbat::bson::Array;
using nimbat::bson::Document;
using nimbat::bson::Value;
using nimbat::engine::EngineError;
using nimbat::engine::VectorHit;
using nimbat::engine::VectorIndex;
using nimbat::engine::VectorIndexCache;
using nimbat::engine::VectorIndexCacheKey;
using Clock = std::chrono::steady_clock;

constexpr size_t DIMENSION = 128;
constexpr size_t K = 10;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Draws vectors: independent normal components, or a random linear image of an `intrinsic`-
// dimensional normal vector plus noise.
class VectorSource {
 public:
  VectorSource(size_t intrinsic, uint32_t seed) : intrinsic_(intrinsic), rng_(seed) {
    std::mt19937 basis_rng(99);  // the same subspace for the data and the queries
    std::normal_distribution<double> normal;
    basis_.resize(DIMENSION * intrinsic_);
    for (double& x : basis_) x = normal(basis_rng);
  }

  std::vector<double> next() {
    std::vector<double> v(DIMENSION);
    if (intrinsic_ == 0) {
      for (double& x : v) x = normal_(rng_);
      return v;
    }
    std::vector<double> z(intrinsic_);
    for (double& x : z) x = normal_(rng_);
    for (size_t i = 0; i < DIMENSION; ++i) {
      double sum = 0;
      for (size_t j = 0; j < intrinsic_; ++j) sum += basis_[i * intrinsic_ + j] * z[j];
      v[i] = sum + 0.05 * normal_(rng_);
    }
    return v;
  }

 private:
  size_t intrinsic_;
  std::mt19937 rng_;
  std::normal_distribution<double> normal_;
  std::vector<double> basis_;
};

// The documents are generated one at a time while the index reads them, the way a collection scan
// feeds it, so the benchmark never holds all of them as BSON trees.
VectorIndex build_index(size_t count, const std::string& metric, size_t intrinsic) {
  VectorSource source(intrinsic, 12345);
  VectorIndex index("v", DIMENSION, metric);
  for (size_t i = 0; i < count; ++i) {
    Array v;
    v.reserve(DIMENSION);
    for (double x : source.next()) v.emplace_back(x);
    index.add_document(Document{{"_id", Value(static_cast<int64_t>(i))}, {"v", std::move(v)}});
  }
  return index;
}

void run(size_t count, size_t queries, const std::string& metric, size_t intrinsic) {
  VectorIndexCache cache(size_t{4} << 30);
  VectorIndexCacheKey key{"bench", "v", DIMENSION, metric, {}, "1"};
  auto builder = [&]() -> Result<VectorIndex, EngineError> {
    return build_index(count, metric, intrinsic);
  };

  VectorSource query_source(intrinsic, 777);
  std::vector<std::vector<float>> qs;
  for (size_t i = 0; i < queries; ++i) {
    std::vector<double> v = query_source.next();
    qs.emplace_back(v.begin(), v.end());
  }

  // Cold: the first graph search reads the vectors and builds the graph.
  auto start = Clock::now();
  auto cold = nimbat::engine::search_cached_vector_index(cache, key, qs[0], K, false, builder);
  double cold_s = seconds_since(start);
  if (!cold) {
    std::fprintf(stderr, "build failed: %s\n", cold.error().to_string().c_str());
    std::exit(1);
  }
  std::shared_ptr<const VectorIndex> index = *cache.get_or_build(key, true, builder);

  std::vector<std::vector<VectorHit>> exact(queries);
  start = Clock::now();
  for (size_t i = 0; i < queries; ++i) exact[i] = index->search_exact(qs[i], K);
  double exact_ms = seconds_since(start) * 1e3 / static_cast<double>(queries);

  std::vector<std::vector<VectorHit>> graph(queries);
  start = Clock::now();
  for (size_t i = 0; i < queries; ++i) {
    graph[i] = *nimbat::engine::search_cached_vector_index(cache, key, qs[i], K, false, builder);
  }
  double graph_ms = seconds_since(start) * 1e3 / static_cast<double>(queries);

  size_t found = 0;
  for (size_t i = 0; i < queries; ++i) {
    std::set<std::string> truth;
    for (const VectorHit& h : exact[i]) truth.insert(h.key);
    for (const VectorHit& h : graph[i]) found += truth.count(h.key);
  }
  double recall = static_cast<double>(found) / static_cast<double>(queries * K);

  std::printf("n=%zu dim=%zu metric=%s queries=%zu data=%s\n", count, DIMENSION, metric.c_str(),
              queries,
              intrinsic == 0 ? "independent components"
                             : ("subspace of dimension " + std::to_string(intrinsic)).c_str());
  std::printf("  cold (read vectors + build graph + 1 query): %10.3f s\n", cold_s);
  std::printf("  exact scan per query:                        %10.3f ms\n", exact_ms);
  std::printf("  cached HNSW per query:                       %10.3f ms\n", graph_ms);
  std::printf("  speed-up cached HNSW vs exact:               %10.1f x\n", exact_ms / graph_ms);
  std::printf("  recall@10 vs exact:                          %10.4f\n", recall);

  // How recall and latency move with a wider walk, for context (not the default setting).
  for (size_t ef : {128, 256, 512}) {
    size_t hit = 0;
    start = Clock::now();
    for (size_t i = 0; i < queries; ++i) graph[i] = index->search(qs[i], K, ef);
    double ms = seconds_since(start) * 1e3 / static_cast<double>(queries);
    for (size_t i = 0; i < queries; ++i) {
      std::set<std::string> truth;
      for (const VectorHit& h : exact[i]) truth.insert(h.key);
      for (const VectorHit& h : graph[i]) hit += truth.count(h.key);
    }
    std::printf("  ef %4zu: %8.3f ms per query (%5.1f x faster than exact), recall@10 %.4f\n", ef,
                ms, exact_ms / ms, static_cast<double>(hit) / static_cast<double>(queries * K));
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  size_t queries = 200;
  std::string metric = "cosine";
  size_t intrinsic = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--queries" && i + 1 < argc) {
      queries = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--intrinsic" && i + 1 < argc) {
      intrinsic = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--metric" && i + 1 < argc) {
      metric = argv[++i];
    } else {
      sizes.push_back(std::strtoull(arg.c_str(), nullptr, 10));
    }
  }
  if (sizes.empty()) sizes = {10000, 100000};
  if (queries == 0) queries = 1;
  for (size_t n : sizes) run(n, queries, metric, intrinsic);
  return 0;
}
