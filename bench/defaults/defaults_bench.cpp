// The settings plugin against a plain JSON settings file, in one run, on a store of 10,000 keys:
//   get: one "get" command through the plugin      vs  parse the whole file, look the key up
//   set: one "set" command through the plugin      vs  parse the file, change the key, write a
//                                                      temporary file, fsync, rename
// 10,000 gets and 1,000 sets on each side.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "desk/services/registry.h"
#include "desk/services/registry_file.h"
#include "vesk/strings.h"
#include "support/fake_webview.h"
#include "support/http_fakes.h"
#include "zrkwebview/http-plugins/defaults/defaults-plugin.h"
#include "zrkwebview/http/http-responses.h"

namespace {

using nlohmann::json;

// Compares DefaultsPlugin::invoke with whole-file JSON work on the same settings. plugin() and
// peerPath() each prepare their file once, on first call, in a shared temporary folder, and the
// benchmarks call them before the timed loop so that this work is not measured. Both sides visit
// the keys in the same order. The gets are registered before the sets, which change the stored
// values, so in the default order the gets still see the prepared data.
constexpr int kKeys = 10000;

std::string folder() {
  static const std::string f = [] {
    const char* base = std::getenv("TMPDIR");
    // An unset TMPDIR and an empty one both fall back to /tmp.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/defaults-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer and not a literal.
    return std::string(mkdtemp(pattern.data()));
  }();
  return f;
}

std::string keyName(int i) { return "setting." + std::to_string(i); }

// The same 10,000 settings on both sides: whole numbers, texts and flags.
json settingValue(int i) {
  // The remainder picks the type: 0 a number, 1 a text, 2 a flag. Key 3 holds 3, key 4 a path
  // ending in 4, and key 5 false because 5 is odd.
  if (i % 3 == 0) return i;
  if (i % 3 == 1) return "/home/someone/Pictures/holiday " + std::to_string(i);
  return i % 2 == 0;
}
// Must split the keys by the same remainders as settingValue(), or the type asked for would not
// fit the stored value.
const char* settingType(int i) { return i % 3 == 0 ? "integer" : i % 3 == 1 ? "string" : "boolean"; }

// The registry file holding the 10,000 settings as the plugin lays them out, written in one go
// (10,000 durable "set"s would take minutes).
void writeStore(const std::string& path) {
  const std::string keyPath =
      zrk::plugin::DefaultsStore::keyPath(zrk::plugin::DefaultsPlugin::storeName());
  desk::RegStore store;
  // Entries are filed under the folded name, while path and name keep the original spelling.
  desk::RegKey& key = store[desk::foldName(keyPath)];
  key.path = keyPath;
  store[desk::foldName("Software")].path = "Software";
  for (int i = 0; i < kKeys; ++i) {
    desk::RegValue value;
    value.name = keyName(i);
    const json v = settingValue(i);
    if (v.is_number_integer()) {
      const int64_t n = v.get<int64_t>();
      value.type = desk::REG_BINARY;
      // The eight raw bytes of the int64_t in the machine's own byte order, not decimal text.
      value.bytes.assign(reinterpret_cast<const char*>(&n), 8);
    } else if (v.is_string()) {
      const std::u16string text = zrk::toUtf16(v.get<std::string>());
      value.type = desk::REG_SZ;
      // size() counts UTF-16 units of two bytes each and leaves out the terminating zero, so a
      // text of 10 units gives 20 bytes.
      value.bytes.assign(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    } else {
      value.type = desk::REG_BINARY;
      // A flag shares REG_BINARY with the integers, so only its length, one byte against eight,
      // sets it apart.
      value.bytes.assign(1, v.get<bool>() ? '\1' : '\0');
    }
    key.values[desk::foldName(value.name)] = value;
  }
  // The temporary stream closes at the end of this statement, so the file is complete when the
  // function returns.
  std::ofstream(path, std::ios::binary) << desk::writeRegistryDocument(store);
}

zrk::plugin::DefaultsPlugin& plugin() {
  static zrk::plugin::DefaultsPlugin* p = [] {
    const std::string path = folder() + "/registry.json";
    writeStore(path);
    // Must come before the first invoke(), so that the plugin reads the prepared file.
    desk::useRegistryPath(path);
    auto* made = new zrk::plugin::DefaultsPlugin;
    // The store must read as the plugin wrote it.
    auto webview = std::make_shared<pel::test::FakeWebview>();
    pel::test::FakeRequest request;
    // Keys 0, 1 and 2 cover one value of each type. The replies are compared as JSON text: 0, the
    // path within quotes, and true. A mismatch aborts, since the timings would then not describe
    // real lookups.
    for (int i : {0, 1, 2}) {
      auto reply = std::dynamic_pointer_cast<http::HttpMimeResponse>(made->invoke(
          "get", webview.get(), nullptr, &request, {{"key", keyName(i)}, {"type", settingType(i)}}));
      if (!reply || reply->body() != settingValue(i).dump()) {
        std::fprintf(stderr, "the prepared store does not read back (%s)\n", keyName(i).c_str());
        std::abort();
      }
    }
    return made;
  }();
  return *p;
}

std::string peerPath() {
  static const std::string path = [] {
    const std::string p = folder() + "/settings.json";
    json all = json::object();
    for (int i = 0; i < kKeys; ++i) all[keyName(i)] = settingValue(i);
    std::ofstream(p) << all.dump();
    return p;
  }();
  return path;
}

json readPeer() {
  std::ifstream in(peerPath(), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str());
}

void writePeer(const json& all) {
  // The temporary file lies beside the target, so the rename stays within one file system and
  // replaces the old file in one step.
  const std::string tmp = peerPath() + ".tmp";
  const std::string text = all.dump();
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  while (done < text.size()) {
    // write() may take fewer bytes than asked for, so each round goes on from done.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  std::rename(tmp.c_str(), peerPath().c_str());
}

void BM_PluginGet(benchmark::State& state) {
  auto& p = plugin();
  auto webview = std::make_shared<pel::test::FakeWebview>();
  pel::test::FakeRequest request;
  int i = 0;
  for (auto _ : state) {
    // 7919 shares no factor with 10,000, so 10,000 rounds visit each key exactly once, in
    // scattered order: 0, 7919, 5838, 3757. The largest product, 9999 * 7919 = 79,182,081, fits in
    // an int.
    const int k = (i++ * 7919) % kKeys;
    auto reply = p.invoke("get", webview.get(), nullptr, &request,
                          {{"key", keyName(k)}, {"type", settingType(k)}});
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_PluginGet)->Iterations(10000)->Unit(benchmark::kMicrosecond);

void BM_PeerGet(benchmark::State& state) {
  // Called only to have the file written before the timing starts.
  peerPath();
  int i = 0;
  for (auto _ : state) {
    const int k = (i++ * 7919) % kKeys;
    const json all = readPeer();
    auto it = all.find(keyName(k));
    std::string text = it == all.end() ? "false" : it->dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_PeerGet)->Iterations(10000)->Unit(benchmark::kMicrosecond);

void BM_PluginSet(benchmark::State& state) {
  auto& p = plugin();
  auto webview = std::make_shared<pel::test::FakeWebview>();
  pel::test::FakeRequest request;
  int i = 0;
  for (auto _ : state) {
    // The key uses i before the value below advances it: the first round writes 1 to key 0, the
    // second 2 to key 7919.
    const int k = (i * 7919) % kKeys;
    auto reply = p.invoke("set", webview.get(), nullptr, &request,
                          {{"key", keyName(k)}, {"type", "integer"}, {"value", ++i}});
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_PluginSet)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_PeerSet(benchmark::State& state) {
  peerPath();
  int i = 0;
  for (auto _ : state) {
    const int k = (i * 7919) % kKeys;
    json all = readPeer();
    // The same keys and numbers as in BM_PluginSet, so both sides make the same changes.
    all[keyName(k)] = ++i;
    writePeer(all);
  }
}
BENCHMARK(BM_PeerSet)->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
