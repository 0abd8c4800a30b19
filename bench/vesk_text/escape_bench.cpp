// Escaping an event's payload for a script string literal, from 320 KB to 5 MB: the payload of a
// drop of thousands of files (paths with quotes and backslashes in a JSON text). The time per byte
// stays the same as the payload grows. Beside it, the escaping done as eight replacements, each
// moving the rest of the text at every hit, to compare with.
#include <benchmark/benchmark.h>

#include <string>

#include "vesk/strings.h"

namespace {

// A "zrk://dropzone" payload of about `bytes` bytes: JSON paths, every one with a quote to escape.
std::string dropPayload(size_t bytes) {
  std::string out = "{\"paths\":[";
  for (int i = 0; out.size() < bytes; ++i) {
    out += "\"/home/someone/Pictures/Holiday 2024/it's \\\"best\\\" IMG_" + std::to_string(i) + ".jpg\",";
  }
  out += "\"\"],\"targets\":[\"all\"],\"x\":10,\"y\":20}";
  return out;
}

void movingReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
}

void movingEscape(std::string& text) {
  movingReplaceAll(text, "\\", "\\\\");
  movingReplaceAll(text, "\"", "\\\"");
  movingReplaceAll(text, "'", "\\'");
  movingReplaceAll(text, "\n", "\\n");
  movingReplaceAll(text, "\r", "\\r");
  movingReplaceAll(text, "\f", "\\f");
  movingReplaceAll(text, "\xE2\x80\xA8", "\\u2028");
  movingReplaceAll(text, "\xE2\x80\xA9", "\\u2029");
}

void BM_EscapeJsString(benchmark::State& state) {
  const std::string payload = dropPayload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string escaped = zrk::escapeJsString(payload);
    benchmark::DoNotOptimize(escaped.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payload.size()));
  state.counters["ns_per_byte"] = benchmark::Counter(
      static_cast<double>(payload.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EscapeJsString)->Arg(320 << 10)->Arg(1 << 20)->Arg(5 << 20)->Unit(benchmark::kMillisecond);

void BM_ReplaceAll(benchmark::State& state) {
  const std::string payload = dropPayload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string text = payload;
    zrk::replaceAll(text, "\"", "\\\"");
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payload.size()));
}
BENCHMARK(BM_ReplaceAll)->Arg(320 << 10)->Arg(1 << 20)->Arg(5 << 20)->Unit(benchmark::kMillisecond);

// The eight moving replacements: the square of the length, so only up to 1 MB.
void BM_MovingEscape(benchmark::State& state) {
  const std::string payload = dropPayload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string text = payload;
    movingEscape(text);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payload.size()));
}
BENCHMARK(BM_MovingEscape)->Arg(320 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
BENCHMARK_MAIN();
