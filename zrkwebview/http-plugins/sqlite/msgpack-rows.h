// A query's rows written straight into MessagePack: an array with one map per row, column name to
// value. The bytes are those the JSON library's MessagePack writer gives for the same rows held
// as JSON (members in the byte order of their names, the last of several columns of one name
// winning, a blob as an array of byte values), without building the JSON first.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace zrksqlite {
class Query;
}

namespace zrk::plugin::sqlite {

// Thrown when the rows would take more than the bytes allowed.
class RowsTooLarge : public std::length_error {
 public:
  explicit RowsTooLarge(uint64_t limit)
      : std::length_error("Result too large to answer at once (more than " + std::to_string(limit) +
                          " bytes): ask for fewer rows at a time"),
        limit_(limit) {}
  uint64_t limit() const { return limit_; }

 private:
  uint64_t limit_;
};

// Steps the query to its end. A step that fails throws std::runtime_error; rows that would take
// more than `limit` bytes throw RowsTooLarge before that much is held.
std::string writeRowsAsMsgpack(zrksqlite::Query& query,
                               uint64_t limit = std::numeric_limits<uint64_t>::max());

}  // namespace zrk::plugin::sqlite
