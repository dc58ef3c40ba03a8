// Helpers for the pipeline tests: a stream over a vector that counts what was pulled from it, a
// runner that takes the pipeline as Extended JSON, and a private spill directory.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/aggregation/pipeline.h"
#include "engine/expr/test_values.h"

namespace nimbat::engine::testing {

// Yields its items in order and counts every pull that produced an item.
class CountingStream final : public DocumentStream {
 public:
  CountingStream(std::vector<Result<Document, QueryError>> items, std::shared_ptr<size_t> pulled)
      : items_(std::move(items)), pulled_(std::move(pulled)) {}

  StreamItem next() override {
    if (pos_ >= items_.size()) return std::nullopt;
    ++*pulled_;
    return std::move(items_[pos_++]);
  }

 private:
  std::vector<Result<Document, QueryError>> items_;
  std::shared_ptr<size_t> pulled_;
  size_t pos_ = 0;
};

inline std::vector<Document> docs(std::string_view json_array) {
  std::vector<Document> out;
  Value array = val(json_array);
  for (const auto& v : array.as<Array>()) out.push_back(v.as<Document>());
  return out;
}

struct Counted {
  DocumentStreamPtr stream;
  std::shared_ptr<size_t> pulled = std::make_shared<size_t>(0);
};

inline Counted counted(std::vector<Document> input) {
  Counted c;
  std::vector<Result<Document, QueryError>> items(input.begin(), input.end());
  c.stream = std::make_unique<CountingStream>(std::move(items), c.pulled);
  return c;
}

inline Result<std::vector<Document>, QueryError> run(std::vector<Document> input,
                                                     std::string_view pipeline,
                                                     const PipelineOptions& options = {}) {
  auto stages = docs(pipeline);
  auto out = execute_pipeline(vec_stream(std::move(input)), stages, options);
  if (!out) return fail(std::move(out.error()));
  return collect_document_stream(std::move(*out));
}

inline Result<std::vector<Document>, QueryError> run(std::string_view input,
                                                     std::string_view pipeline,
                                                     const PipelineOptions& options = {}) {
  return run(docs(input), pipeline, options);
}

// One row of a stage table, in Extended JSON.
struct StageCase {
  const char* input;     // array of documents
  const char* pipeline;  // array of stages
  const char* output;    // array of documents, or the error's display text
};

// Runs every row; document equality is by kind, so an Int64 result differs from an Int32.
inline void run_cases(const std::vector<StageCase>& cases) {
  for (const auto& c : cases) {
    auto r = run(c.input, c.pipeline);
    if (c.output[0] != '[') {
      ASSERT_FALSE(r.has_value()) << c.pipeline;
      EXPECT_EQ(r.error().to_string(), c.output) << c.pipeline;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.pipeline << ": " << r.error();
    auto expected = docs(c.output);
    ASSERT_EQ(r->size(), expected.size()) << c.pipeline;
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ((*r)[i], expected[i]) << c.pipeline << " #" << i;
    }
  }
}

inline PipelineOptions limited(uint64_t bytes, bool allow_disk_use = false) {
  PipelineOptions o;
  o.memory_limit_bytes = bytes;
  o.allow_disk_use = allow_disk_use;
  return o;
}

// A fresh directory named by TMPDIR for the test's duration.
class SpillDirectory {
 public:
  SpillDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nimbat-spill-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
    const char* old = getenv("TMPDIR");
    if (old) old_ = old;
    setenv("TMPDIR", path_.c_str(), 1);
  }
  ~SpillDirectory() {
    if (old_) {
      setenv("TMPDIR", old_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    std::filesystem::remove_all(path_);
  }

  const std::string& path() const { return path_; }

  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

 private:
  std::string path_;
  std::optional<std::string> old_;
};

}  // namespace nimbat::engine::testing
