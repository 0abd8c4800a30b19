// Pages send what they like down every road to the program: bodies of any bytes, replies of any
// size, requests they abort, FIFOs and devices where files are expected, NUL bytes in paths, and
// calls from frames that are not the application's. Each road answers every request once, in
// bounded time, refuses what it must, and lets no request wait on another.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <csignal>
#include <functional>

#include "desk/services/system_dialogs.h"
#include "desk/testing/test_services.h"
#include "src/appdata-handler.h"
#include "src/getimage-handler.h"
#include "src/plugins/imaging/imaging-plugin.h"
#include "src/plugins/ocr/ocr-plugin.h"
#include "src/resource-bundle.h"
#include "src/thumbnail-cache.h"
#include "src/update-handler.h"
#include "zrkwebview/http-plugins/shell/shell-plugin.h"
#include "zrkwebview/http-plugins/sqlite/sqlite-plugin.h"
#include "zrkwebview/http/handler-list.h"
#include "zrkwebview/http/http-responses.h"
#include "zrkwebview/plugin/plugin.h"
#include "zrkwebview/plugins_browser/plugins_browser.h"

namespace plugins_browser {
namespace {

namespace fs = std::filesystem;

// Raw requests, as any page can send them: call(plugin, command, payload) posts JSON; send(url,
// init) is fetch with the outcome as {status, text, length}; aborts go through an AbortController
// kept by key; framed(kind, url, init) sends from a new frame (a sandboxed one, a data: one, or a
// same-origin one) and gives the status or the failure.
const char* const kRoadScript = R"JS(
const B = 'https://pelma';
window.enc = (o) => {
  const u = new TextEncoder().encode(JSON.stringify(o));
  let s = ''; for (const b of u) s += String.fromCharCode(b);
  return btoa(s);
};
window.send = async (url, init, key) => {
  init = Object.assign({cache: 'no-store'}, init || {});
  if (key) { window.aborts = window.aborts || {}; init.signal = (window.aborts[key] = new AbortController()).signal; }
  const r = await fetch(url.startsWith('http') ? url : B + url, init);
  const bytes = new Uint8Array(await r.arrayBuffer());
  let text = '', b64 = '';
  if (bytes.length < 4096) text = new TextDecoder().decode(bytes);
  if (bytes.length < 65536) { let s = ''; for (const b of bytes) s += String.fromCharCode(b); b64 = btoa(s); }
  return {status: r.status, text, length: bytes.length, head: Array.from(bytes.subarray(0, 4)), b64};
};
// MessagePack of an array of byte arrays, strings and integers, as the sqlite plugin takes its
// parameters.
window.pack = (values) => {
  const out = [];
  const size = (n, w16, w32) => n < 65536 ? out.push(w16, n >> 8, n & 255)
                                          : out.push(w32, n >>> 24, (n >> 16) & 255, (n >> 8) & 255, n & 255);
  if (values.length < 16) out.push(0x90 | values.length); else size(values.length, 0xdc, 0xdd);
  for (const v of values) {
    if (v instanceof Uint8Array) {
      if (v.length < 256) out.push(0xc4, v.length); else size(v.length, 0xc5, 0xc6);
      for (const b of v) out.push(b);
    } else if (typeof v === 'string') {
      const u = new TextEncoder().encode(v);
      if (u.length < 32) out.push(0xa0 | u.length); else if (u.length < 256) out.push(0xd9, u.length);
      else size(u.length, 0xda, 0xdb);
      for (const b of u) out.push(b);
    } else if (typeof v === 'number') {
      const d = new DataView(new ArrayBuffer(8)); d.setBigInt64(0, BigInt(v));
      out.push(0xd3, ...new Uint8Array(d.buffer));
    } else {
      out.push(0x80);  // an empty map
    }
  }
  return new Uint8Array(out);
};
// A sqlite command; with `params` (bytes) they go as the body, the payload in its header.
window.sql = (command, payload, params, key) => params === undefined ? call('sqlite', command, payload, key)
  : send('/plugin?name=sqlite&event=' + command, {method: 'POST', headers: {'Content-Type': 'application/octet-stream',
      'zrk-payload-options': enc(Object.assign({has_params: true}, payload))}, body: params}, key);
window.call = (plugin, command, payload, key) => send('/plugin?name=' + plugin + '&event=' + command,
    {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(payload)}, key);
window.writeBytes = (path, bytes) => send('/plugin?name=fs&event=write_file', {method: 'POST',
    headers: {'Content-Type': 'application/octet-stream', 'zrk-payload-options': enc({path, options: {}})},
    body: bytes});
window.framed = (kind, url, init) => new Promise(resolve => {
  const f = document.createElement('iframe');
  const script = '<script>fetch(' + JSON.stringify(B + url) + ', ' + JSON.stringify(init || {}) +
      ').then(r => r.status, e => "failed").then(s => parent.postMessage(s, "*"))<\/script>';
  if (kind === 'sandboxed') { f.sandbox = 'allow-scripts'; f.srcdoc = script; }
  else if (kind === 'data') f.src = 'data:text/html,' + encodeURIComponent(script);
  else f.srcdoc = script;
  addEventListener('message', function h(e) {
    if (e.source !== f.contentWindow) return;
    removeEventListener('message', h); f.remove(); resolve(e.data);
  });
  document.body.appendChild(f);
});
)JS";

// A 1x1 red PNG.
const unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xde, 0x00,
    0x00, 0x00, 0x0c, 0x49, 0x44, 0x41, 0x54, 0x08, 0xd7, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01,
    0x01, 0x00, 0x18, 0xdd, 0x8d, 0xb0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60,
    0x82};

std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string urlEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Holds a plugin call until the page gives it up (or 20 s pass), and says which came first.
class HoldPlugin : public zrk::plugin::Plugin {
 public:
  std::shared_ptr<Vesk::TObject> invoke(const std::string&, zrk::Webview*, http::HttpResponseConnection*,
                                        http::HttpRequest* request, const json&) override {
    started = true;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline && !(request && request->isCancelled())) {
      std::this_thread::sleep_for(5ms);
    }
    sawCancel = request && request->isCancelled();
    ended = true;
    return std::make_shared<http::HttpMimeResponse>("held", "text/plain");
  }
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> sawCancel{false};
};

class RoadsTest : public PluginsBrowserTest {
 protected:
  static void SetUpTestSuite() {
    PluginsBrowserTest::SetUpTestSuite();
    http::registerGetImageHandler();
    http::registerThumbnailHandler();
    http::registerLocalfileHandler();
    http::registerAppDataHandler();
    http::registerUpdateHandler();
    zrk::plugin::registerShellPlugin();
    zrk::plugin::registerSqlitePlugin();
    zrk::plugin::registerOcrPlugin();
    zrk::plugin::registerImagingPlugin();
    hold = std::make_shared<HoldPlugin>();
    hold->setName("roadhold");
    zrk::plugin::PluginRegistry::add(hold);
  }
  static void TearDownTestSuite() {
    ThumbCache::reset();
    PluginsBrowserTest::TearDownTestSuite();
  }
  void SetUp() override {
    dir = fs::path(folder()) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir);
    png = (dir / "red.png").string();
    std::ofstream(png, std::ios::binary).write(reinterpret_cast<const char*>(kPng), sizeof kPng);
  }
  // The outcome of `expression` ({status, text, length, head}, or {failed: message}) within
  // `limit`; null when none came.
  json outcome(zrk::ZrkWebview& webview, const std::string& expression, std::chrono::milliseconds limit = 20s) {
    static int counter = 0;
    const std::string key = "r" + std::to_string(++counter);
    start(webview, key, expression);
    const json r = result(webview, key, limit);
    if (!r.is_object()) return nullptr;
    return r.value("ok", false) ? r["value"] : json{{"failed", r.value("error", "")}};
  }

  static inline std::shared_ptr<HoldPlugin> hold;
  fs::path dir;
  std::string png;
};

// Bodies of every kind of bytes arrive byte for byte: the browser's text copy of a body with the
// UTF-8-like form of a lone surrogate (ED A0 80) cannot be parsed, and the message was dropped.
TEST_F(RoadsTest, ABodyOfAnyBytesArrivesByteForByte) {
  auto webview = open("roadbody", page("", kRoadScript));
  ASSERT_TRUE(webview);
  std::mt19937 random(53);
  std::string noise(200 * 1024, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  std::string everyByte;
  for (int i = 0; i < 256; ++i) everyByte += static_cast<char>(i);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a lone high surrogate's form", std::string("A\xed\xa0\x80" "B", 5)},
      {"a lone low surrogate's form at the end", std::string("A\xed\xbf\xbf", 4)},
      {"every byte value", everyByte},
      {"200 KB of noise with surrogate forms",
       noise.substr(0, 1000) + "\xed\xa0\x80" + noise.substr(1000) + "\xed\xb0\x81"},
      {"nothing", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / ("body" + std::to_string(++n));
    std::string array = "[";
    for (unsigned char b : c.bytes) array += std::to_string(b) + ",";
    array += "]";
    const json r = outcome(*webview, "writeBytes(" + json(file.string()).dump() + ", new Uint8Array(" + array + "))");
    ASSERT_TRUE(r.is_object()) << "never answered";
    EXPECT_EQ(r.value("status", 0), 200) << r;
    EXPECT_EQ(fileBytes(file), c.bytes);
  }
}

// A reply past what one DevTools message may carry (and the same for a plugin's own answer) goes
// by the loopback road: the page gets it whole, and its later calls are answered as before.
TEST_F(RoadsTest, AReplyOfAnySizeArrivesAndThePageGoesOn) {
  auto webview = open("roadbig", page("", kRoadScript));
  ASSERT_TRUE(webview);
  const fs::path big = dir / "big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    out.seekp(101 * 1024 * 1024 - 3);
    out.write("end", 3);
  }
  const json r = outcome(*webview, "call('fs', 'read_file', {path: " + json(big.string()).dump() +
                                       ", options: {mode: 4}})", 120s);
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r.value("status", 0), 200) << r;
  EXPECT_EQ(r.value("length", 0), 101 * 1024 * 1024) << r;
  const json after = outcome(*webview, "call('fs', 'exists', {path: " + json(big.string()).dump() + "})");
  EXPECT_EQ(after.value("text", ""), R"({"exists":true,"isdir":false})") << after;
}

// An aborted request stops its work: the handler learns of it while it runs, and the next call is
// answered. A read that cannot be held is refused at once, with the reason.
TEST_F(RoadsTest, AnAbortedRequestStopsItsWorkAndNoReadGrowsWithoutBound) {
  auto webview = open("roadabort", page("", kRoadScript));
  ASSERT_TRUE(webview);
  hold->sawCancel = false;
  hold->ended = false;
  hold->started = false;
  start(*webview, "held", "call('roadhold', 'wait', {}, 'held')");
  ASSERT_TRUE(pumpUntil([&] { return hold->started.load(); }, 20s));
  webview->evaluateScriptSync("aborts.held.abort(); 0");
  EXPECT_TRUE(pumpUntil([&] { return hold->ended.load(); }, 10s)) << "the handler never heard of the abort";
  EXPECT_TRUE(hold->sawCancel);
  const json next = outcome(*webview, "call('fs', 'exists', {path: '/'})");
  EXPECT_EQ(next.value("text", ""), R"({"exists":true,"isdir":true})") << next;

  // 2 GiB (sparse: nothing is written) is more than one reply may hold.
  const fs::path huge = dir / "huge.bin";
  {
    std::ofstream out(huge, std::ios::binary);
    out.seekp((int64_t(2) << 30) - 1);
    out.put('x');
  }
  for (const char* mode : {"4", "0"}) {
    SCOPED_TRACE(mode);
    const json r = outcome(*webview, "call('fs', 'read_file', {path: " + json(huge.string()).dump() +
                                         ", options: {mode: " + mode + "}})");
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r.value("status", 0), 400) << r;
    EXPECT_NE(r.value("text", "").find("too large"), std::string::npos) << r;
  }
  // A window of it is fine.
  const json part = outcome(*webview, "call('fs', 'read_file', {path: " + json(huge.string()).dump() +
                                          ", options: {mode: 4, offset: 2147483646, len: 10}})");
  EXPECT_EQ(part.value("text", ""), std::string("\0x", 2)) << part;
}

// Where a file is expected, a FIFO or a device is refused at once (a FIFO without a writer would
// block the open for ever, and every request behind it), and the road stays open.
TEST_F(RoadsTest, AFifoOrDeviceWhereAFileIsExpectedIsRefusedAtOnce) {
  auto webview = open("roadfifo", page("", kRoadScript));
  ASSERT_TRUE(webview);
  const std::string fifo = (dir / "pipe.png").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const json f = fifo;
  const std::string q = urlEncode(fifo);
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"fs read_file binary", "call('fs', 'read_file', {path: " + f.dump() + ", options: {mode: 4}})", 400},
      {"fs read_file text", "call('fs', 'read_file', {path: " + f.dump() + "})", 400},
      {"fs write_file", "writeBytes(" + f.dump() + ", 'x')", 400},
      {"fs read_n_lines (no lines, as for a missing file)", "call('fs', 'read_n_lines', {path: " + f.dump() + ", lines: 3})", 200},
      {"fs readline_open", "call('fs', 'readline_open', {path: " + f.dump() + "})", 400},
      {"fs open", "call('fs', 'open', {path: " + f.dump() + ", options: {mode: 1}})", 400},
      {"getimage info", "send('/getimage?action=info&path=" + q + "')", 400},
      {"getimage getdata", "send('/getimage?action=getdata&path=" + q + "')", 400},
      {"getimage getcount", "send('/getimage?action=getcount&path=" + q + "')", 400},
      {"thumbnail", "send('/thumbnail?nocache=1&path=" + urlEncode(q) + "')", 400},
      {"localfile", "send('/localfile?path=" + q + "')", 403},
      {"getimage convert from it", "send('/getimage', {method: 'POST', headers: {'zrk-image-options': enc({action: "
                                   "'convert', source: " + f.dump() + ", dest: " + json(fifo + ".jpg").dump() + "})}})", 400},
      {"update verify-signature", "send('/update', {method: 'POST', body: JSON.stringify({action: 'verify-signature', "
                                  "path: " + f.dump() + ", signature: 'AA==', pubkey: 'k', algorithm: 'ED25519'})})", 444},
      {"a device: getimage info", "send('/getimage?action=info&path=/dev/zero')", 400},
      {"a device: fs read_file", "call('fs', 'read_file', {path: '/dev/zero', options: {mode: 4}})", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json r = outcome(*webview, c.request, 15s);
    ASSERT_TRUE(r.is_object()) << "never answered: the road is stuck";
    EXPECT_EQ(r.value("status", 0), c.status) << r;
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// Only the application's own pages reach the plugins and the native endpoints: a sandboxed frame
// or a data: frame (opaque origins) is refused before anything runs, whatever headers it sends;
// a frame of the page's own origin passes.
TEST_F(RoadsTest, OnlyTheApplicationsOwnFramesReachThePluginsAndEndpoints) {
  auto webview = open("roadorigin", page("", kRoadScript));
  ASSERT_TRUE(webview);
  const fs::path target = dir / "written.txt";
  const json writeInit = {{"method", "POST"},
                          {"headers", {{"Content-Type", "application/octet-stream"},
                                       {"zrk-payload-options", ""}}},
                          {"body", "pwned"}};
  const std::string options =
      read(*webview, "enc({path: " + json(target.string()).dump() + ", options: {}})").get<std::string>();
  json init = writeInit;
  init["headers"]["zrk-payload-options"] = options;
  const std::string write = "/plugin?name=fs&event=write_file";
  const std::string info = "/getimage?action=info&path=" + urlEncode(png);
  const std::string local = "/localfile?path=" + urlEncode(png);
  // A refused call is answered 403; the browser may keep even that from an opaque frame (it then
  // sees a failed fetch). Either way the handler never ran.
  const struct {
    const char* kind;
    std::string url;
    json init;
    bool allowed;
  } cases[] = {
      {"sandboxed", write, init, false},
      {"data", write, init, false},
      {"sandboxed", info, json::object(), false},
      {"data", info, json::object(), false},
      {"sandboxed", local, json::object(), false},
      {"sandboxed", "/thumbnail?path=" + urlEncode(urlEncode(png)), json::object(), false},
      {"sandboxed", "/appdata", {{"method", "POST"}, {"body", "{\"action\":\"resize\"}"}}, false},
      {"sandboxed", "/update", {{"method", "POST"}, {"body", "{}"}}, false},
      {"same-origin", info, json::object(), true},
      {"same-origin", local, json::object(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.url);
    const json status = await(*webview, "framed('" + std::string(c.kind) + "', " + json(c.url).dump() + ", " +
                                            c.init.dump() + ")");
    if (c.allowed) {
      EXPECT_EQ(status, 200);
    } else {
      EXPECT_TRUE(status == 403 || status == "failed") << status;
    }
  }
  EXPECT_FALSE(fs::exists(target));
  // The page itself is the application's.
  const json own = outcome(*webview, "send(" + json(write).dump() + ", " + init.dump() + ")");
  EXPECT_EQ(own.value("status", 0), 200) << own;
  EXPECT_EQ(fileBytes(target), "pwned");
}

// A NUL in a path or program name is refused: it would cut the path short at every system call,
// and another file would be served or another program run.
TEST_F(RoadsTest, ANulInAPathOrProgramIsRefused) {
  auto webview = open("roadnul", page("", kRoadScript));
  ASSERT_TRUE(webview);
  const std::string cut = urlEncode(png) + "%00.txt";
  const struct {
    const char* name;
    std::string request;
    int status = 400;
  } cases[] = {
      {"localfile", "send('/localfile?path=" + cut + "')"},
      {"getimage info", "send('/getimage?action=info&path=" + cut + "')"},
      {"thumbnail uncached", "send('/thumbnail?nocache=1&path=" + urlEncode(urlEncode(png)) + "%2500.txt')"},
      {"thumbnail cached", "send('/thumbnail?path=" + urlEncode(urlEncode(png)) + "%2500.txt')"},
      {"getimage output", "send('/getimage', {method: 'POST', headers: {'zrk-image-options': enc({action: 'output', "
                          "path: " + json(png + std::string("\0.jpg", 5)).dump() + ", spec: '{}'})}, body: 'x'})"},
      {"shell spawn", "call('shell', 'spawn', {program: '/bin/echo\\u0000junk', args: [], onEvent: '1'})"},
      {"shell execute", "call('shell', 'execute', {program: '/bin/echo', args: ['a\\u0000b']})"},
      {"shell open", "call('shell', 'open', {path: " + json(png + std::string("\0x", 2)).dump() + "})"},
      {"fs read_file", "call('fs', 'read_file', {path: " + json(png + std::string("\0x", 2)).dump() + "})"},
      {"update verify-signature", "send('/update', {method: 'POST', body: JSON.stringify({action: 'verify-signature', "
                                  "path: " + json(png + std::string("\0x", 2)).dump() + ", signature: 'AA==', pubkey: 'k', "
                                  "algorithm: 'ED25519'})})", 444},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json r = outcome(*webview, c.request);
    ASSERT_TRUE(r.is_object()) << "never answered";
    EXPECT_EQ(r.value("status", 0), c.status) << r;
  }
  EXPECT_EQ(fileBytes(png).size(), sizeof kPng);
}

// The thumbnail cache keeps apart what the options make different: a PNG asked for after a JPEG
// of the same file and size is a PNG.
TEST_F(RoadsTest, TheThumbnailCacheNeverAnswersWithAnotherOptionsPicture) {
  auto webview = open("roadthumb", page("", kRoadScript));
  ASSERT_TRUE(webview);
  const std::string base = "/thumbnail?width=16&height=16&path=" + urlEncode(urlEncode(png));
  const struct {
    const char* name;
    std::string query;
    std::vector<int> head;
  } cases[] = {
      {"JPEG", "", {0xff, 0xd8, 0xff}},
      {"PNG after the JPEG", "&option=2", {0x89, 0x50, 0x4e}},
      {"JPEG again, from the cache", "", {0xff, 0xd8, 0xff}},
      {"PNG again, from the cache", "&option=2", {0x89, 0x50, 0x4e}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json r = outcome(*webview, "send(" + json(base + c.query).dump() + ")");
    ASSERT_EQ(r.value("status", 0), 200) << r;
    const json head = r["head"];
    ASSERT_GE(head.size(), 3u);
    EXPECT_EQ(std::vector<int>(head.begin(), head.begin() + 3), c.head);
  }
}


std::string fromBase64(const std::string& text) {
  static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const size_t v = digits.find(c);
    if (v == std::string::npos) continue;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if ((count += 6) >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

// The rows of a sqlite query's reply (MessagePack), or null when it is not one.
json rowsOf(const json& reply) {
  if (!reply.is_object() || reply.value("status", 0) != 200) return nullptr;
  try {
    return json::from_msgpack(fromBase64(reply.value("b64", "")));
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Every sqlite command answers once whatever the page sends: SQL that does not parse, a NUL
// anywhere SQLite would stop reading, parameters of every kind of bytes, results past what one
// reply may hold; and a statement the page gives up stops, so the next call is answered.
TEST_F(RoadsTest, SqliteAnswersEveryStatementOnceAndAnAbortStopsIt) {
  auto webview = open("roadsql", page("", kRoadScript));
  ASSERT_TRUE(webview);
  const std::string db = (dir / "road.db").string();
  const json path = db;
  const std::string p = "path: " + path.dump();
  ASSERT_EQ(outcome(*webview, "sql('execute', {" + p + ", sql: 'CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB, s TEXT)'})")
                .value("status", 0), 200);
  const std::uint64_t heldBefore = http::maxHeldReplyBytes();
  http::setMaxHeldReplyBytes(4 << 20);
  std::string everyByte = "new Uint8Array([";
  for (int i = 0; i < 256; ++i) everyByte += std::to_string(i) + ",";
  everyByte += "])";
  const std::string forever = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) ";
  const struct {
    const char* name;
    std::string request;
    int status;
    std::string says;  // in the reply's text
  } cases[] = {
      {"query: SQL that does not parse", "sql('query', {" + p + ", sql: 'SELEC nothing'})", 400, "syntax error"},
      {"execute: SQL that does not parse", "sql('execute', {" + p + ", sql: 'DROP TABEL t'})", 200, "\"result\":false"},
      {"query: a missing table", "sql('query', {" + p + ", sql: 'SELECT * FROM nowhere'})", 400, "no such table"},
      {"execute: a NUL before a second statement", "sql('execute', {" + p + ", sql: 'SELECT 1;\\u0000DROP TABLE t'})", 400, "NUL"},
      {"query: a NUL inside the SQL", "sql('query', {" + p + ", sql: 'SELECT 1\\u0000, 2'})", 400, "NUL"},
      {"hastable: a NUL in the name (\"t\" exists)", "sql('hastable', {" + p + ", table: 't\\u0000junk'})", 400, "NUL"},
      {"hascolumn: a NUL in the column", "sql('hascolumn', {" + p + ", table: 't', column: 'v\\u0000x'})", 400, "NUL"},
      {"open: a NUL in the path", "sql('open', {path: " + json(db + std::string("\0x", 2)).dump() + "})", 400, "NUL"},
      {"execute: a NUL in the path", "sql('execute', {path: " + json(db + std::string("\0x", 2)).dump() + ", sql: 'SELECT 1'})", 400, "NUL"},
      {"parameters that are not MessagePack", "sql('query', {" + p + ", sql: 'SELECT ?'}, new Uint8Array([0xc1]))", 400, ""},
      {"parameters that are not an array", "sql('query', {" + p + ", sql: 'SELECT ?'}, new Uint8Array([0x05]))", 400, "not an array"},
      {"a parameter of a type no column takes", "sql('query', {" + p + ", sql: 'SELECT ?'}, pack([{}]))", 400, "Unsupported"},
      {"more parameters than the statement has", "sql('query', {" + p + ", sql: 'SELECT ?'}, pack([1, 2]))", 400, ""},
      {"an empty body where parameters are promised", "sql('query', {" + p + ", sql: 'SELECT ?'}, new Uint8Array([]))", 400, "empty"},
      {"rows without end", "sql('query', {" + p + ", sql: '" + forever + "SELECT x, randomblob(100) FROM c'})", 400, "too large"},
      {"one value past what a reply may hold", "sql('query', {" + p + ", sql: 'SELECT zeroblob(8388608)'})", 400, "too large"},
      {"every byte value as a blob, a NUL and a lone surrogate's form in text",
       "sql('execute', {" + p + ", sql: 'INSERT INTO t(id, v, s) VALUES (1, ?, ?)'}, pack([" + everyByte + ", 'a\\u0000b\\ud800c']))", 200,
       "\"result\":true"},
      {"an empty blob", "sql('execute', {" + p + ", sql: 'INSERT INTO t(id, v) VALUES (2, ?)'}, pack([new Uint8Array([])]))", 200,
       "\"result\":true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json r = outcome(*webview, c.request);
    ASSERT_TRUE(r.is_object()) << "never answered";
    EXPECT_EQ(r.value("status", 0), c.status) << r;
    EXPECT_NE(r.value("text", "").find(c.says), std::string::npos) << r;
  }
  http::setMaxHeldReplyBytes(heldBefore);

  // What went in comes back byte for byte (the lone surrogate's form becomes U+FFFD on the page's
  // way in, as any text the page encodes).
  const json rows = rowsOf(outcome(*webview, "sql('query', {" + p + ", sql: 'SELECT id, v, s FROM t ORDER BY id'})"));
  ASSERT_TRUE(rows.is_array() && rows.size() == 2) << rows;
  std::vector<int> bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(i);
  EXPECT_EQ(rows[0]["v"], json(bytes));
  EXPECT_EQ(rows[0]["s"], std::string("a\0b\xef\xbf\xbd" "c", 7));
  EXPECT_EQ(rows[1]["v"], json::array());
  // A parameter holding each byte value is found by its bytes.
  const json found = rowsOf(outcome(*webview, "sql('query', {" + p + ", sql: 'SELECT id FROM t WHERE v = ?'}, pack([" +
                                                  everyByte + "]))"));
  EXPECT_EQ(found, json::parse(R"([{"id":1}])"));

  // A statement that would run for ever, given up by the page: it stops, and the calls behind it
  // on the same queue and the same database are answered.
  start(*webview, "endless", "sql('query', {" + p + ", sql: '" + forever + "SELECT count(*) FROM c'}, undefined, 'endless')");
  pumpFor(500ms);  // well under way
  start(*webview, "behind", "sql('hastable', {" + p + ", table: 't'})");
  const auto abortedAt = std::chrono::steady_clock::now();
  webview->evaluateScriptSync("aborts.endless.abort(); 0");
  const json behind = result(*webview, "behind", 20s);
  ASSERT_TRUE(behind.is_object()) << "the endless statement went on after the abort";
  EXPECT_EQ(behind["value"].value("text", ""), "true") << behind;
  std::printf("the call behind the aborted statement was answered %lld ms after the abort\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - abortedAt).count()));
}


// "/asset" serves the asset folder (here the working folder) by the name as it stands in the URL:
// nothing out of the folder (parent segments however written, absolute names, links pointing
// out), nothing but regular files, and every name, however long or strange, one clear answer.
TEST_F(RoadsTest, AssetsComeOnlyFromTheAssetFolderAndOnlyAsFiles) {
  auto webview = open("roadasset", page("", kRoadScript));
  ASSERT_TRUE(webview);
  const std::string name = "roads-assets-" + std::to_string(::getpid());
  const fs::path folder = fs::current_path() / name;
  fs::create_directories(folder / "sub");
  std::ofstream(folder / "a.txt") << "asset";
  ASSERT_EQ(::mkfifo((folder / "pipe.txt").c_str(), 0600), 0);
  fs::create_symlink("/etc/hostname", folder / "out.txt");
  const std::string a = "/asset/" + name;
  const struct {
    const char* name;
    std::string url;
    std::string init;
    int status;
  } cases[] = {
      {"a file", a + "/a.txt", "", 200},
      {"a missing file", a + "/missing.txt", "", 404},
      {"a folder", a + "/sub", "", 403},
      {"a folder with a slash", a + "/sub/", "", 403},
      {"a FIFO (no writer: an open would block)", a + "/pipe.txt", "", 403},
      {"a link pointing out of the folder", a + "/out.txt", "", 404},
      {"encoded parent segments", a + "/..%2f..%2f..%2fetc%2fhostname", "", 404},
      {"encoded dots", "/asset/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/hostname", "", 404},
      {"backslashes", "/asset/..%5c..%5c..%5c..%5cetc%5chostname", "", 404},
      {"an absolute name", "/asset//etc/hostname", "", 404},
      {"a NUL after the name", a + "/a.txt%00.png", "", 404},
      {"a name of 100000 bytes", a + "/" + std::string(100000, 'n'), "", 404},
      {"a segment of 5000 bytes", a + "/" + std::string(5000, 'n') + "/a.txt", "", 404},
      {"POST", a + "/a.txt", "{method: 'POST', body: 'x'}", 405},
      {"PUT", a + "/a.txt", "{method: 'PUT', body: 'x'}", 405},
      {"DELETE", a + "/a.txt", "{method: 'DELETE'}", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json r = outcome(*webview, "send(" + json(c.url).dump() + (c.init.empty() ? "" : ", " + c.init) + ")");
    ASSERT_TRUE(r.is_object()) << "never answered";
    EXPECT_EQ(r.value("status", 0), c.status) << r;
    if (c.status == 200) EXPECT_EQ(r.value("text", ""), "asset");
    else EXPECT_EQ(r.value("text", "").find(fileBytes("/etc/hostname")), std::string::npos) << r;
  }
  EXPECT_EQ(fileBytes(folder / "a.txt"), "asset");
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// The page host serves the application's pages by name: nothing but its entries, however the
// path is spelt, and only to GET (a POST to a page is left to the router's "not found"; other
// methods are refused by name).
TEST_F(RoadsTest, ThePageHostServesOnlyItsPagesAndOnlyToGet) {
  auto webview = open("roadpages", page("", kRoadScript));
  ASSERT_TRUE(webview);
  BundleStore::put("tests/road-entry.w", "<p>entry</p>");
  const struct {
    const char* name;
    std::string url;
    std::string init;
    int status;
  } cases[] = {
      {"an entry", "/tests/road-entry.w", "", 200},
      {"an entry, dot segments resolved by the browser", "/tests/x/../road-entry.w", "", 200},
      {"a missing entry", "/tests/none.w", "", 404},
      {"parent segments out of the host", "/../../../../etc/hostname", "", 404},
      {"encoded parent segments and slashes", "/tests/..%2f..%2f..%2f..%2fetc%2fhostname", "", 404},
      {"encoded dots", "/%2e%2e/%2e%2e/etc/hostname", "", 404},
      {"double encoded", "/%252e%252e/%252e%252e/etc/hostname", "", 404},
      {"a NUL after the name", "/tests/road-entry.w%00.png", "", 404},
      {"a path of 100000 bytes", "/" + std::string(100000, 'p'), "", 404},
      {"1000 segments", [] { std::string u; for (int i = 0; i < 1000; ++i) u += "/s"; return u; }(), "", 404},
      {"POST", "/tests/road-entry.w", "{method: 'POST', body: 'x'}", 404},
      {"PUT", "/tests/road-entry.w", "{method: 'PUT', body: 'x'}", 405},
      {"DELETE", "/tests/road-entry.w", "{method: 'DELETE'}", 405},
      {"PATCH", "/tests/road-entry.w", "{method: 'PATCH', body: 'x'}", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json r = outcome(*webview, "send(" + json(c.url).dump() + (c.init.empty() ? "" : ", " + c.init) + ")");
    ASSERT_TRUE(r.is_object()) << "never answered";
    EXPECT_EQ(r.value("status", 0), c.status) << r;
    if (c.status == 200) EXPECT_EQ(r.value("text", ""), "<p>entry</p>");
    else EXPECT_EQ(r.value("text", "").find(fileBytes("/etc/hostname")), std::string::npos) << r;
  }
  EXPECT_EQ(*BundleStore::get("tests/road-entry.w"), "<p>entry</p>");
}

// One row of a plugin family's hostile-input table: the page's request, the status it must be
// answered with, and what the answer's text holds.
struct HostileRow {
  const char* name;
  std::string request;
  int status;
  std::string says;
};

// Each row is answered once, in bounded time, with its status and words; and the plugin road is
// still open after the table.
void expectAnswers(zrk::ZrkWebview& webview, const std::vector<HostileRow>& rows,
                   const std::function<json(zrk::ZrkWebview&, const std::string&)>& outcome) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const json r = outcome(webview, row.request);
    ASSERT_TRUE(r.is_object()) << "never answered";
    EXPECT_EQ(r.value("status", 0), row.status) << r;
    EXPECT_NE(r.value("text", "").find(row.says), std::string::npos) << r;
  }
  const json after = outcome(webview, "call('fs', 'exists', {path: '/'})");
  EXPECT_EQ(after.value("text", ""), R"({"exists":true,"isdir":true})") << after;
}

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Window, webview, app, event and logging: wrong types, unknown labels and ids, numbers past any
// range, NUL bytes, and payloads nested so deep that printing them overran the stack (a crash of
// the whole program).
TEST_F(RoadsTest, WindowWebviewAppEventAndLoggingAnswerHostileInputOnce) {
  auto webview = open("roadwin", page("", kRoadScript));
  ASSERT_TRUE(webview);
  const std::string deep = "send('/plugin?name=event&event=emit', {method: 'POST', headers: {'Content-Type': "
                           "'application/json'}, body: '{\"event\":\"x\",\"payload\":" + nested(100000) + "}'})";
  const std::string cut = json((dir / "cut.log").string() + std::string("\0.txt", 5)).dump();
  const std::vector<HostileRow> rows = {
      {"event emit: a payload nested 100000 deep", deep, 400, "nested deeper than 512 levels"},
      {"event listen: nothing", "call('event', 'listen', {})", 400, "Missing parameter"},
      {"event listen: a handler past 64 bits", "call('event', 'listen', {event: 'x', target: {kind: 'Any'}, handler: 1e300})",
       400, "Number out of range: \"handler\""},
      {"event unlisten: an unknown id", "call('event', 'unlisten', {event: 'x', eventId: 987654321})", 200, "1"},
      {"event emit: no event", "call('event', 'emit', {payload: 1})", 400, "missing event."},
      {"logging log: a message that is a number", "call('logging', 'log', {message: 5})", 400, "missing message"},
      {"logging log: a broken escape", "call('logging', 'log', {message: '100%'})", 400, "Bad URI syntax"},
      {"logging config: a file name cut at a NUL", "call('logging', 'config', {file: " + cut + "})", 400, "NUL"},
      {"app add_host_location: a folder cut at a NUL",
       "call('app', 'add_host_location', {location: '/cut', path: '/etc\\u0000/x'})", 400, "NUL"},
      {"app add_host_location: types", "call('app', 'add_host_location', {location: [], path: {}})", 400,
       "Missing location or path."},
      {"window show: an unknown label", "call('window', 'show', {label: 'no-such-window'})", 400,
       "Could not find window with label: no-such-window"},
      {"window set_size: a label that is a number", "call('window', 'set_size', {label: 5, size: {Physical: {width: 1, height: 1}}})",
       400, ""},
      {"window set_size: a size past any screen", "call('window', 'set_size', {label: 'no-such-window', size: {Physical: "
       "{width: 1e308, height: -1e308}}})", 400, "Could not find window"},
      {"webview close: an unknown label", "call('webview', 'close', {label: 'no-such-webview'})", 400, ""},
      {"an unknown command", "call('window', 'fly', {})", 420, "plugin invoke failed"},
  };
  expectAnswers(*webview, rows, [this](zrk::ZrkWebview& w, const std::string& e) { return outcome(w, e); });
  EXPECT_FALSE(fs::exists(dir / "cut.log")) << "the log went to a file named before the NUL";
}

// Images (the image, imaging and OCR plugins), files and folders by path (path, fetch), shared
// memory and the system plugin: a FIFO or device where a file is expected (an open that blocked
// the plugin road for good), NUL bytes that cut a name to another file's or program's, and a
// program's wait given up by the page.
TEST_F(RoadsTest, ImagesPathsFetchSharedMemoryAndSystemAnswerHostileInputOnce) {
  auto webview = open("roadimg", page("", kRoadScript));
  ASSERT_TRUE(webview);
  const std::string fifo = (dir / "pipe.png").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const json f = fifo;
  const std::string ran = (dir / "ran").string();
  const json cutPng = png + std::string("\0.txt", 5);
  const std::vector<HostileRow> rows = {
      {"image from_path: a FIFO", "call('image', 'from_path', {path: " + f.dump() + "})", 400, "Failed to create image"},
      {"image from_path: a NUL after a PNG's name", "call('image', 'from_path', {path: " + cutPng.dump() + "})", 400,
       "Invalid path: it holds a NUL character."},
      {"image rgba: an unknown id", "call('image', 'rgba', {rid: 4000000000})", 400, ""},
      {"image new: sizes past any image", "call('image', 'new', {width: 1e300, height: -1, rgba: [1, 2, 3, 4]})", 400, ""},
      {"ocr recognize_text: a FIFO", "call('ocr', 'recognize_text', {path: " + f.dump() + "})", 400, "Not a regular file"},
      {"ocr recognize_text: a NUL", "call('ocr', 'recognize_text', {path: " + cutPng.dump() + "})", 400, "NUL"},
      {"ocr recognize_text: sizes and no pixels", "call('ocr', 'recognize_text', {width: 1e300, height: 1e300})", 400,
       "Number out of range: \"width\""},
      {"imaging person_mask: a FIFO", "call('imaging', 'person_mask', {path: " + f.dump() + "})", 400,
       "Not a regular file"},
      {"imaging person_mask: negative sizes", "call('imaging', 'person_mask', {width: -4, height: -4})", 400,
       "Number out of range: \"width\""},
      {"fetch: a FIFO as a part of the body", "call('fetch', 'fetch', {url: 'http://127.0.0.1:1/', options: {body: [{path: " +
       f.dump() + ", filename: 'p'}]}})", 400, "is not a file"},
      {"fetch: a NUL in the body's file", "call('fetch', 'fetch', {url: 'http://127.0.0.1:1/', options: {body: {path: " +
       cutPng.dump() + "}}})", 400, "NUL"},
      {"sharedmem read: no uid", "call('sharedmem', 'read', {uid: 5})", 400, "missing `uid`"},
      {"sharedmem read: an unknown uid with a NUL", "call('sharedmem', 'read', {uid: 'x\\u0000y'})", 404, "Could not find"},
      {"path join: a part that is not text", "call('path', 'join', {paths: ['a', 5, null]})", 400, ""},
      {"system execute: a program cut at a NUL",
       "call('system', 'execute', {cmd: '/bin/sh\\u0000junk', args: \"-c 'touch " + ran + "'\", options: {sync: true}})", 400,
       "Invalid cmd: it holds a NUL character."},
      {"system execute: a working folder cut at a NUL",
       "call('system', 'execute', {cmd: 'sh', args: \"-c 'touch " + ran + "'\", options: {sync: true, workDir: '/tmp\\u0000x'}})",
       400, "Invalid workDir"},
      {"system execute: no program", "call('system', 'execute', {cmd: {}})", 400, "Missing program"},
  };
  expectAnswers(*webview, rows, [this](zrk::ZrkWebview& w, const std::string& e) { return outcome(w, e); });
  EXPECT_FALSE(fs::exists(ran)) << "a program named before a NUL was run";

  // A program the page waits for, given up: the wait ends and the plugin calls behind it are
  // answered; the program itself runs on (it is the user's).
  const std::string pidFile = (dir / "pid").string();
  start(*webview, "waited", "call('system', 'execute', {cmd: 'sh', args: \"-c 'echo $$ > " + pidFile + ".part && mv " +
                                pidFile + ".part " + pidFile + " && exec sleep 60'\", options: {sync: true}}, 'waited')");
  ASSERT_TRUE(pumpUntil([&] { return fs::exists(pidFile); }, 20s));
  start(*webview, "behind", "call('fs', 'exists', {path: '/'})");
  webview->evaluateScriptSync("aborts.waited.abort(); 0");
  const json behind = result(*webview, "behind", 20s);
  ASSERT_TRUE(behind.is_object()) << "the wait went on after the abort";
  EXPECT_EQ(behind["value"].value("text", ""), R"({"exists":true,"isdir":true})") << behind;
  const pid_t pid = std::stoi(fileBytes(pidFile));
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
}

// A request held long on one road keeps no other road waiting; many requests at once across the
// roads are each answered once, rightly; and a held request the page gives up ends, freeing its
// road for what waits behind it.
TEST_F(RoadsTest, ManyRequestsAtOnceAndOneHeldLetEveryOtherRoadThrough) {
  auto webview = open("roadmany", page("", kRoadScript));
  ASSERT_TRUE(webview);
  BundleStore::put("tests/road-many.w", "<p>many</p>");
  const std::string name = "roads-many-" + std::to_string(::getpid());
  const fs::path assets = fs::current_path() / name;
  fs::create_directories(assets);
  std::ofstream(assets / "a.txt") << "asset";
  const std::string q = urlEncode(png);
  const std::string db = json((dir / "many.db").string()).dump();
  // Each road's request and the status it answers with.
  const std::vector<std::pair<std::string, int>> roads = {
      {"send('/getimage?action=info&path=" + q + "')", 200},
      {"send('/thumbnail?width=8&height=8&path=" + urlEncode(q) + "')", 200},
      {"send('/localfile?path=" + q + "')", 200},
      {"send('/asset/" + name + "/a.txt')", 200},
      {"send('/tests/road-many.w')", 200},
      {"send('/tests/missing.w')", 404},
      {"send('/getimage?action=info&path=/nowhere.png')", 420},
  };
  hold->sawCancel = false;
  hold->ended = false;
  hold->started = false;
  start(*webview, "held", "call('roadhold', 'wait', {}, 'held')");
  ASSERT_TRUE(pumpUntil([&] { return hold->started.load(); }, 20s));
  // While the plugin road is held, every other road answers, one by one and 40 at once.
  for (const auto& [request, status] : roads) {
    SCOPED_TRACE(request);
    const json r = outcome(*webview, request, 15s);
    ASSERT_TRUE(r.is_object()) << "kept waiting behind the held request";
    EXPECT_EQ(r.value("status", 0), status) << r;
  }
  std::string all = "Promise.all([";
  std::vector<int> want;
  for (int i = 0; i < 40; ++i) {
    all += roads[i % roads.size()].first + ".then(r => r.status, e => 'failed'),";
    want.push_back(roads[i % roads.size()].second);
  }
  all += "])";
  const json statuses = outcome(*webview, all, 60s);
  EXPECT_EQ(statuses, json(want));
  EXPECT_FALSE(hold->ended);
  // The held request, given up, ends; the plugin calls behind it are answered, 20 at once.
  start(*webview, "behind", "Promise.all(Array.from({length: 20}, (_, i) => i % 2 ? call('fs', 'exists', {path: '/'})"
                            " : sql('query', {path: " + db + ", sql: 'SELECT ' + i + ' AS n'})).map(p => p.then(r => r.status)))");
  webview->evaluateScriptSync("aborts.held.abort(); 0");
  EXPECT_TRUE(pumpUntil([&] { return hold->ended.load(); }, 10s)) << "the handler never heard of the abort";
  EXPECT_TRUE(hold->sawCancel);
  const json behind = result(*webview, "behind", 30s);
  ASSERT_TRUE(behind.is_object()) << "the calls behind the given-up request were never answered";
  EXPECT_EQ(behind["value"], json(std::vector<int>(20, 200))) << behind;
  std::error_code ec;
  fs::remove_all(assets, ec);
}


// A page's callback for a command whose outcome comes later: the command's own answer, or the
// value the program sends to the callback when the command was taken (within `limit` ms).
const char* const kLaterScript = R"JS(
window.later = (plugin, command, payload, limit) => new Promise(resolve => {
  const handler = window.__zrk_internals__.makeCallback(v => resolve({status: 200, text: JSON.stringify(v)}), true);
  call(plugin, command, Object.assign({handler}, payload)).then(r => {
    if (r.status !== 200) resolve(r);
    else setTimeout(() => resolve({status: 200, text: 'no outcome'}), limit || 10000);
  }, e => resolve({failed: String(e)}));
});
)JS";

// Dialogs, printers, stored defaults and the clipboard: wrong types, names and folders cut at a
// NUL (a chooser opened in the folder named before it; a print sent to the printer named before
// it, since the spooler takes C strings), sizes past any paper or picture, and bodies that do not
// match what they claim.
TEST_F(RoadsTest, DialogsPrintersDefaultsAndClipboardAnswerHostileInputOnce) {
  auto webview = open("roaddlg", page("", std::string(kRoadScript) + kLaterScript));
  ASSERT_TRUE(webview);
  std::vector<desk::FileDialogRecord> shown;
  std::mutex shownMutex;
  desk::test::setFileDialogScript([&](const desk::FileDialogRecord& record) {
    std::lock_guard lock(shownMutex);
    shown.push_back(record);
    return desk::test::FileDialogAnswer{};
  });
  std::atomic<int> browsers{0};
  desk::test::setFolderBrowserScript([&](desk::HWND) {
    ++browsers;
    return desk::test::FolderAnswer{};
  });
  const std::string cutFolder = json(std::string("/etc\0/x", 7)).dump();
  const std::string pdf = (dir / "out.pdf").string();
  const std::string cutPdf = json(pdf + std::string("\0.txt", 5)).dump();
  const std::string key = "roads-key-" + std::to_string(::getpid());
  const std::vector<HostileRow> rows = {
      {"dialog open_file: a folder cut at a NUL", "call('dialog', 'open_file', {defaultPath: " + cutFolder + "})", 400, "NUL"},
      {"dialog save_file: a folder cut at a NUL", "call('dialog', 'save_file', {action: 'save', defaultPath: " + cutFolder + "})",
       400, "NUL"},
      {"dialog choose_folder: a folder cut at a NUL", "call('dialog', 'choose_folder', {defaultPath: " + cutFolder + "})", 400,
       "NUL"},
      {"dialog open_file: every option of a wrong type (a cancelled chooser answers null)",
       "later('dialog', 'open_file', {title: 5, defaultPath: [], multiple: 'yes', filters: [5, {name: 5, extensions: {}}, "
       "{name: 'x', extensions: [null, 7, {}]}], options: [{variable: 5}, 'x', null], suggestFileName: {}})",
       200, ""},
      {"dialog alert: no window", "call('dialog', 'alert', {message: 'x'})", 400, "Missing window label in options."},
      {"dialog alert: a window label cut at a NUL", "call('dialog', 'alert', {window: 'roaddlg\\u0000x', message: 'x'})", 400,
       "Window not found"},
      {"dialog: an unknown command", "call('dialog', 'fly', {})", 420, "plugin invoke failed"},
      {"printer papers: a name cut at a NUL", "call('printer', 'papers', {printer: 'Office\\u0000junk'})", 400, "NUL"},
      {"printer papers: a name that is a number", "call('printer', 'papers', {printer: 5})", 400, "Missing printer name"},
      {"printer papers: an unknown printer", "call('printer', 'papers', {printer: 'no-such-printer'})", 400,
       "Failed to retrieve paper sizes for no-such-printer"},
      {"printer list: fullinfo that is text", "call('printer', 'list', {fullinfo: 'true'})", 200, ""},
      {"printer print: a printer cut at a NUL",
       "later('printer', 'print', {printer: 'Office\\u0000junk', paperWidth: 210, paperHeight: 297})", 200,
       "Invalid arguments."},
      {"printer print: a PDF file cut at a NUL",
       "later('printer', 'print', {pdfFile: " + cutPdf + ", paperWidth: 210, paperHeight: 297})", 200,
       "Invalid arguments."},
      {"printer print: a size past any number", "later('printer', 'print', {pdfFile: " + json(pdf).dump() +
       ", paperWidth: 1e300, paperHeight: -1e300, scaleFactor: 1e300, copies: -5})", 400,
       "Number out of range: \"paperWidth\""},
      {"printer print: a page past any paper", "later('printer', 'print', {pdfFile: " + json(pdf).dump() +
       ", paperWidth: 2000000000, paperHeight: -2000000000, scaleFactor: 1e300, copies: -5})", 200,
       "Failed to put_"},
      {"printer print: a page wider than any paper", "later('printer', 'print', {pdfFile: " + json(pdf + ".wide").dump() +
       ", paperWidth: 2000000000, paperHeight: 297}, 60000)", 200, ""},
      {"printer print: no paper size", "later('printer', 'print', {pdfFile: " + json(pdf).dump() + "})", 200,
       "Paper size missed."},
      {"defaults set: a key cut at a NUL", "call('defaults', 'set', {key: '" + key + "\\u0000x', type: 'string', value: 'v'})",
       400, "NUL"},
      {"defaults set: a value of another type", "call('defaults', 'set', {key: '" + key + "', type: 'int', value: 'x'})", 400,
       ""},
      {"defaults set: bytes that are not bytes", "call('defaults', 'set', {key: '" + key + "', type: 'binary', value: [1, 256, -1]})",
       400, "Invalid binary element"},
      {"defaults get: an unknown type", "call('defaults', 'get', {key: '" + key + "', type: 'fish'})", 400, ""},
      {"clipboard set_image: sizes past any picture", "call('clipboard', 'set_image', {width: 1e300, height: -1})", 400, ""},
      {"clipboard set_image: a body shorter than its size",
       "send('/plugin?name=clipboard&event=set_image', {method: 'POST', headers: {'Content-Type': 'application/octet-stream', "
       "'zrk-payload-options': enc({width: 64, height: 64})}, body: new Uint8Array(100)})", 400, ""},
      {"clipboard set_image: a body longer than its size",
       "send('/plugin?name=clipboard&event=set_image', {method: 'POST', headers: {'Content-Type': 'application/octet-stream', "
       "'zrk-payload-options': enc({width: 2, height: 2})}, body: new Uint8Array(17)})", 400, ""},
      {"clipboard is_available: a kind that is text", "call('clipboard', 'is_available', {type: 'text'})", 200, "false"},
  };
  expectAnswers(*webview, rows, [this](zrk::ZrkWebview& w, const std::string& e) { return outcome(w, e, 30s); });
  // Fifty values stored at once are each kept, and read back as stored.
  const json many = outcome(*webview, "Promise.all(Array.from({length: 50}, (_, i) => call('defaults', 'set', {key: '" + key +
                                          "-' + i, type: 'integer', value: i}))).then(() => Promise.all(Array.from("
                                          "{length: 50}, (_, i) => call('defaults', 'get', {key: '" + key +
                                          "-' + i, type: 'integer'}).then(r => Number(r.text)))))", 60s);
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(many, json(expected));
  {
    std::lock_guard lock(shownMutex);
    for (const auto& record : shown) {
      EXPECT_NE(record.folder, u"/etc") << "a chooser opened in the folder named before a NUL";
    }
  }
  EXPECT_EQ(browsers.load(), 0) << "a folder browser opened in the folder named before a NUL";
  EXPECT_FALSE(fs::exists(pdf)) << "a PDF was written that no row asked for";
  desk::test::setFileDialogScript(nullptr);
  desk::test::setFolderBrowserScript(nullptr);
}


// Menus, trays, notifications, drop zones, resources and the channel road: ids of every type and
// size, icons that are FIFOs or names cut at a NUL, item lists nested and long, and channel ids
// that are not numbers.
TEST_F(RoadsTest, MenusTraysNotificationsDropZonesResourcesAndChannelsAnswerHostileInputOnce) {
  auto webview = open("roadmenu", page("", std::string(kRoadScript) + kLaterScript));
  ASSERT_TRUE(webview);
  const std::string fifo = (dir / "pipe.png").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const json f = fifo;
  const json cutPng = png + std::string("\0.txt", 5);
  std::string longList = "[";
  for (int i = 0; i < 1000; ++i) longList += "{text: 'i" + std::to_string(i) + "'},";
  longList += "]";
  std::string deepMenu = "{text: 'leaf'}";
  for (int i = 0; i < 200; ++i) deepMenu = "{kind: 'Submenu', text: 's', items: [" + deepMenu + "]}";
  const auto channel = [](const std::string& id) {
    return "send('/plugin?name=__zrk_channel__&event=fetch', {method: 'POST', headers: {'zrk-channel-id': " +
           json(id).dump() + "}})";
  };
  const std::vector<HostileRow> rows = {
      {"menu new: an unknown kind", "call('menu', 'new', {kind: 'Fish'})", 400, ""},
      {"menu new: 1000 items", "call('menu', 'new', {kind: 'Menu', options: {items: " + longList + "}})", 200, "["},
      {"menu new: submenus 200 deep", "call('menu', 'new', {kind: 'Menu', options: {items: [" + deepMenu + "]}})", 200, "["},
      {"menu new: an item whose icon is a FIFO",
       "call('menu', 'new', {kind: 'Menu', options: {items: [{kind: 'Icon', text: 'i', icon: " + f.dump() + "}]}})", 200, ""},
      {"menu new: an item whose icon is cut at a NUL",
       "call('menu', 'new', {kind: 'Menu', options: {items: [{kind: 'Icon', text: 'i', icon: " + cutPng.dump() + "}]}})", 200,
       ""},
      {"menu items: an unknown rid", "call('menu', 'items', {rid: 4000000000, kind: 'Menu'})", 400, "Could not find"},
      {"menu items: a rid past 32 bits", "call('menu', 'items', {rid: 1e300, kind: 'Menu'})", 400,
       "Number out of range: \"rid\""},
      {"menu popup: an unknown rid at a point past any screen",
       "call('menu', 'popup', {rid: 4000000000, kind: 'Menu', pos: {Physical: {x: 1e300, y: -1e300}}})", 400, ""},
      {"menu set_text: a text for no item", "call('menu', 'set_text', {rid: -1, text: 'x'})", 400, ""},
      {"tray new: no handler", "call('tray', 'new', {options: {}})", 400, "Invalid handler"},
      // An icon that cannot be read leaves the tray without one.
      {"tray new: an icon that is a FIFO", "call('tray', 'new', {handler: '__channel__:1', options: {icon: " + f.dump() +
       "}})", 200, "["},
      {"tray new: an icon cut at a NUL", "call('tray', 'new', {handler: '__channel__:1', options: {icon: " + cutPng.dump() +
       "}})", 200, "["},
      {"tray set_menu: an unknown rid", "call('tray', 'set_menu', {rid: 77777, menu: [1, 'Menu']})", 400, ""},
      {"tray set_tooltip: a rid of another type", "call('tray', 'set_tooltip', {rid: 'x', tooltip: 'x'})", 400, "Invalid rid"},
      {"tray get_by_id: an id of another type", "call('tray', 'get_by_id', {id: 5})", 400, ""},
      {"notification notify: an icon cut at a NUL",
       "call('notification', 'notify', {options: {title: 't', icon: " + cutPng.dump() + "}})", 400, "NUL"},
      {"notification notify: a hero picture cut at a NUL",
       "call('notification', 'notify', {options: {title: 't', largeIcon: " + cutPng.dump() + "}})", 400, "NUL"},
      {"dropzone add: an id of another type", "call('dropzone', 'add', {id: 5})", 400, "Invalid payload, missing id."},
      {"dropzone remove: no id", "call('dropzone', 'remove', {})", 400, "Invalid payload, missing id."},
      {"resource close: a negative rid", "call('resource', 'close', {rid: -1})", 400, "Number out of range: \"rid\""},
      {"resource close: a rid past 32 bits", "call('resource', 'close', {rid: 1e300})", 400, "Number out of range: \"rid\""},
      {"resource close: an unknown rid", "call('resource', 'close', {rid: 4294967295})", 200, "false"},
      {"channel fetch: no id", "send('/plugin?name=__zrk_channel__&event=fetch', {method: 'POST'})", 400,
       "Missing channel id header"},
      {"channel fetch: an id that is text", channel("fish"), 410, "invalid stoul argument"},
      {"channel fetch: an id past 32 bits", channel("99999999999999999999999"), 410, "stoul argument out of range"},
      {"channel fetch: an unknown id", channel("4000000000"), 400, "Not found channel data"},
  };
  expectAnswers(*webview, rows, [this](zrk::ZrkWebview& w, const std::string& e) { return outcome(w, e, 30s); });
}

}  // namespace
}  // namespace plugins_browser
