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

#include "src/appdata-handler.h"
#include "src/getimage-handler.h"
#include "src/thumbnail-cache.h"
#include "src/update-handler.h"
#include "zrkwebview/browser/src/http/handler-list.h"
#include "zrkwebview/browser/src/http/http-responses.h"
#include "zrkwebview/browser/src/http-plugins/shell/shell-plugin.h"
#include "zrkwebview/browser/src/plugin/plugin.h"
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
  let text = '';
  if (bytes.length < 4096) text = new TextDecoder().decode(bytes);
  return {status: r.status, text, length: bytes.length, head: Array.from(bytes.subarray(0, 4))};
};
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

}  // namespace
}  // namespace plugins_browser
