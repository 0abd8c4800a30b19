// "/update" with DSA and Ed25519 keys and signatures made here, and "/appdata"'s action table.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cryptopp/base64.h>
#include <cryptopp/dsa.h>
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>
#include <cryptopp/xed25519.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "src/appdata-handler.h"
#include "src/update-handler.h"
#include "tests/support/fake_webview.h"
#include "zrkwebview/app/app.h"
#include "zrkwebview/window/window.h"
#include "tests/support/http_fakes.h"
#include "tests/support/signing_keys.h"
#include "vesk/crypto.h"
#include "vesk/tdata.h"

namespace fs = std::filesystem;
using nlohmann::json;
using pel::test::FakeRequest;
using pel::test::RecordingConnection;

namespace {

using pel::test::armor;
using pel::test::der;
using pel::test::derSignature;
using pel::test::sign;

// Base64 of the bytes on one line, the form the test puts into a JSON field.
std::string base64(const std::string& bytes) {
  std::string text;
  // The source pumps everything through in its constructor and deletes the encoder and sink
  // attached to it, so the text is complete once this statement ends. The false keeps the encoder
  // from adding line breaks.
  CryptoPP::StringSource(bytes, true,
                         new CryptoPP::Base64Encoder(new CryptoPP::StringSink(text), false));
  return text;
}

// The order of the members matters: the generator comes first, because the constructor draws the
// Ed25519 key from it in the initializer list.
struct Keys {
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::DSA::PrivateKey dsa;
  CryptoPP::ed25519Signer ed;
  std::string dsaPem, edPem;
  Keys() : ed(rng) {
    // Makes new domain parameters as well as the key, which is slow; keys() therefore holds one
    // set for the whole process.
    dsa.GenerateRandomWithKeySize(rng, 1024);
    CryptoPP::DSA::PublicKey dsaPublic;
    dsa.MakePublicKey(dsaPublic);
    dsaPem = armor(der(dsaPublic));
    edPem = armor(der(CryptoPP::ed25519Verifier(ed).GetPublicKey()));
  }
};

// Built on the first call and then shared, so signatures and public keys taken from it match each
// other.
Keys& keys() {
  static Keys k;
  return k;
}

// post() fills this by position, so the order of the fields must stay in step with its return
// statement.
struct Reply {
  int status = -1;
  std::string reason;
  std::string body;
  int finishes = 0;
};

// Reads the connection as soon as handlePost returns, so it suits handlers that finish their reply
// within the call.
Reply post(http::HttpHandler& handler, const std::string& body) {
  FakeRequest request("POST", "https://app.local/x");
  request.withBody(body);
  RecordingConnection connection;
  handler.handlePost(&request, &connection);
  return {connection.status, connection.reason, connection.body, connection.finishCount};
}

// A folder of its own for one test, deleted with everything in it when the object goes out of
// scope.
class Scratch {
 public:
  Scratch() {
    std::string templ = fs::temp_directory_path().string() + "/update-XXXXXX";
    // mkdtemp replaces the six X characters inside the string itself and returns a pointer into
    // it, so the template must be writable and the path is copied out.
    path_ = mkdtemp(templ.data());
  }
  ~Scratch() { fs::remove_all(path_); }
  std::string file(const std::string& name, const std::string& contents) const {
    const std::string path = path_ + "/" + name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // anyone reads the path.
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }
  std::string missing() const { return path_ + "/missing.bin"; }

 private:
  std::string path_;
};

TEST(UpdateEndpoint, VerifiesSignatures) {
  Keys& k = keys();
  Scratch scratch;
  const std::string contents = "update payload \x01\x02 bytes";
  const std::string file = scratch.file("update.bin", contents);
  // The raw 20 bytes of the file's SHA-1, not their hex text.
  const std::string digest =
      [&] {
        auto d = Vesk::hashFile(file, Vesk::HashType::SHA1);
        return std::string(reinterpret_cast<const char*>(d->bytes()), d->length());
      }();
  // The signer hashes its input with SHA-1 itself, so this signature covers the hash of the
  // digest. That is the form the endpoint accepts; the next one, hashed once from the contents,
  // must be answered with "false".
  const std::string dsaOverDigest = derSignature(sign(CryptoPP::DSA::Signer(k.dsa), digest));
  const std::string dsaOverFile = derSignature(sign(CryptoPP::DSA::Signer(k.dsa), contents));
  // Ed25519 has no such extra step: the message signed is the file's contents.
  const std::string edSignature = sign(k.ed, contents);
  std::string wrapped = base64(edSignature);
  // The later position goes in first, so both count from the original text. The 64-byte signature
  // gives 88 characters, which leaves both positions inside it.
  wrapped.insert(20, "\r\n");
  wrapped.insert(5, " ");

  auto body = [&](const std::string& path, const std::string& signature, const std::string& key,
                  const std::string& algorithm) {
    return json{{"action", "verify-signature"}, {"path", path}, {"signature", signature},
                {"pubkey", key}, {"algorithm", algorithm}}
        .dump();
  };
  // An empty answer on a row that is not 200 asks only for some reason, whatever its wording.
  struct Row {
    const char* name;
    std::string body;
    int status;
    std::string answer;  // body for 200, reason otherwise
  };
  // A check that fails is a 200 with "false", while a request that can't be processed is a 444; a
  // missing file is the first for Ed25519 and the second for DSA. The three short bodies add one
  // field at a time to show the order of the checks. In the key row, 27 skips the 26-character
  // BEGIN line and its newline, and 60 is the Base64 length of a 44-byte Ed25519 public key.
  const Row rows[] = {
      {"DSA over the digest", body(file, base64(dsaOverDigest), k.dsaPem, "DSA"), 200, "true"},
      {"DSA over the file's bytes", body(file, base64(dsaOverFile), k.dsaPem, "DSA"), 200, "false"},
      {"Ed25519", body(file, base64(edSignature), k.edPem, "ED25519"), 200, "true"},
      {"Ed25519, line breaks in the Base64", body(file, wrapped, k.edPem, "ED25519"), 200, "true"},
      {"Ed25519, another file", body(scratch.file("other.bin", "x"), base64(edSignature), k.edPem, "ED25519"), 200, "false"},
      {"Ed25519 key without its boundary lines",
       body(file, base64(edSignature), k.edPem.substr(27, 60), "ED25519"), 200, "false"},
      {"lower-case algorithm", body(file, base64(edSignature), k.edPem, "ed25519"), 444,
       "unsupported algorithm"},
      {"DSA, missing file", body(scratch.missing(), base64(dsaOverDigest), k.dsaPem, "DSA"), 444,
       ""},
      {"Ed25519, missing file", body(scratch.missing(), base64(edSignature), k.edPem, "ED25519"),
       200, "false"},
      {"path first", json{{"action", "verify-signature"}}.dump(), 444, "path is empty"},
      {"then signature", json{{"action", "verify-signature"}, {"path", file}}.dump(), 444,
       "signature is empty"},
      {"then pubkey", json{{"action", "verify-signature"}, {"path", file}, {"signature", "AA"}}.dump(),
       444, "pubkey is empty"},
      {"unknown action", json{{"action", "Verify-Signature"}}.dump(), 400,
       "Bad request, unknown action: "},
      {"not JSON", "{", 444, ""},
      {"empty body", "", 444, ""},
      {"over 1 MiB", std::string(1024 * 1024 + 10, ' '), 444, "request body too large"},
  };
  http::HttpUpdateHandler handler;
  testing::internal::CaptureStderr();  // the verification functions report their failures there
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Reply reply = post(handler, row.body);
    EXPECT_EQ(reply.status, row.status);
    // Exactly one finish: zero would leave the request open, two would end it twice.
    EXPECT_EQ(reply.finishes, 1);
    if (row.status == 200) {
      EXPECT_EQ(reply.body, row.answer);
    } else if (!row.answer.empty()) {
      EXPECT_EQ(reply.reason, row.answer);
    } else {
      EXPECT_FALSE(reply.reason.empty());
    }
  }
  // Ends the capture and drops the text. The loop uses EXPECT only, so a failed row can't skip
  // this and leave stderr redirected.
  testing::internal::GetCapturedStderr();
}

// Here false means the handler declined the request, and the connection must then be untouched.
TEST(UpdateEndpoint, GetIsNotAnswered) {
  http::HttpUpdateHandler handler;
  FakeRequest request("GET", "https://app.local/update");
  RecordingConnection connection;
  EXPECT_FALSE(handler.handleGet(&request, &connection));
  EXPECT_TRUE(connection.calls.empty());
}

// Makes setMainWindow callable from the test.
class TestApp : public zrk::App {
 public:
  using zrk::App::setMainWindow;
};

TEST(AppDataEndpoint, ResizeReachesEveryWebviewOfTheMainWindow) {
  http::HttpAppDataHandler handler;
  // The factory has to be in place before instance() is called. If the app is of another type, the
  // cast gives null and the test stops.
  zrk::App::setFactory([] { return std::make_shared<TestApp>(); });
  const auto app = std::dynamic_pointer_cast<TestApp>(zrk::App::instance());
  ASSERT_TRUE(app);
  // Sent before a window is set, to pin down the error for that state.
  EXPECT_EQ(post(handler, R"({"action":"resize"})").reason, "no main window");
  auto window = std::make_shared<zrk::Window>();
  window->setLabel("mainwindow");
  auto first = std::make_shared<pel::test::FakeWebview>("a", window.get());
  auto second = std::make_shared<pel::test::FakeWebview>("b", window.get());
  window->addWebview(first, true);
  window->addWebview(second, true);
  app->setMainWindow(window);
  const Reply reply = post(handler, R"({"action":"resize"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "true");
  for (const auto& webview : {first, second}) {
    // Comparing the whole list also catches a script that was sent twice.
    EXPECT_EQ(webview->scripts(),
              std::vector<std::string>{"window.dispatchEvent(new Event('resize'))"});
  }
  // Takes the window off the app again, so the app doesn't keep it beyond this test.
  app->setMainWindow(nullptr);
}

TEST(AppDataEndpoint, Actions) {
  struct Row {
    std::string body;
    int status;
    // Left unchecked when empty, as for the empty body.
    std::string reason;
  };
  // Valid JSON that isn't an object, or an action that isn't a string, counts as an unknown
  // action, and names are case-sensitive. A missing and an empty bundleId are treated alike and
  // are reported ahead of "Not supported".
  const Row rows[] = {
      {"", 444, ""},
      {"[1,2]", 400, "Bad request, unknown action: "},
      {"\"resize\"", 400, "Bad request, unknown action: "},
      {R"({"action":5})", 400, "Bad request, unknown action: "},
      {R"({"action":"Resize"})", 400, "Bad request, unknown action: "},
      {R"({"action":"daemon-status"})", 444, "BundleId is empty"},
      {R"({"action":"daemon-status","bundleId":""})", 444, "BundleId is empty"},
      {R"({"action":"daemon-status","bundleId":"com.x"})", 444, "Not supported"},
      {R"({"action":"daemon-enable","bundleId":"com.x","enable":"yes"})", 444, "Not supported"},
      {R"({"action":"daemon-enable","enable":true})", 444, "BundleId is empty"},
      // A body over 1024 bytes is read whole.
      {R"({"action":"daemon-status","pad":")" + std::string(3000, 'p') + R"("})", 444,
       "BundleId is empty"},
      {std::string(2 * 1024 * 1024, ' '), 444, "request body too large"},
  };
  http::HttpAppDataHandler handler;
  for (const Row& row : rows) {
    // Cut short so that a failure doesn't print the 2 MiB row.
    SCOPED_TRACE(row.body.substr(0, 60));
    const Reply reply = post(handler, row.body);
    EXPECT_EQ(reply.status, row.status);
    if (!row.reason.empty()) {
      EXPECT_EQ(reply.reason, row.reason);
    }
    EXPECT_EQ(reply.finishes, 1);
  }
  FakeRequest get("GET", "https://app.local/appdata?action=resize");
  RecordingConnection connection;
  // Unlike "/update", this handler takes the GET and answers it with an error, even for an action
  // that POST knows.
  EXPECT_TRUE(handler.handleGet(&get, &connection));
  EXPECT_EQ(connection.status, 444);
  EXPECT_EQ(connection.reason, "not implemented yet");
}

}  // namespace
