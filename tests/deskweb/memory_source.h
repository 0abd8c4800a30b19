// A reply body for engine tests: bytes held in memory, handed out as a body source that can be
// made to fail part-way.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "desk/web/engine.h"

namespace deskweb_test {

// Hands out `data`; every read once `failAt` bytes are out fails (-1). With `failAt` at the size
// the whole body comes, as the engine reads no further than size().
class MemorySource : public desk::web::BodySource {
 public:
  MemorySource(std::string data, size_t failAt) : data_(std::move(data)), failAt_(failAt) {}
  uint64_t size() const override { return data_.size(); }
  int64_t read(char* buffer, size_t max) override {
    if (at_ >= failAt_) return -1;
    size_t n = std::min({max, data_.size() - at_, failAt_ - at_});
    std::memcpy(buffer, data_.data() + at_, n);
    at_ += n;
    return static_cast<int64_t>(n);
  }

 private:
  std::string data_;
  size_t failAt_;
  size_t at_ = 0;
};

}  // namespace deskweb_test
