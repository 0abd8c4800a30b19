// The loader: a round trip from the bundler, the file's rules, and a table of damaged bundles
// that must all leave the store as it was.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/src/bundle/bundle_fixture.h"
#include "vesk/log.h"

namespace {

using bundletest::BundleFixture;
using bundletest::storeContent;
using bundletest::testKeys;
using pelbundle::BundleImage;
using pelbundle::TableRow;

// An image with the given table (in that order) over the given inflated content, signed.
BundleImage signedImage(std::vector<TableRow> table, const std::string& content) {
  BundleImage image;
  image.iv = pelbundle::randomIv();
  image.table = std::move(table);
  image.payload = pelbundle::gzipMember(content);
  // The signature is made over the MD5 of the compressed payload. A test that changes the payload
  // afterwards has to call resign; one that changes only the table or the header fields does not.
  image.signature = pelbundle::signMessage(pelbundle::md5(image.payload), testKeys().signingKeyPem);
  return image;
}

// Signs a changed payload again, so that a stale signature is not the reason the bundle is
// refused. With another key it yields a well-formed signature that the installed key must reject.
void resign(BundleImage& image, const std::string& signingKeyPem = testKeys().signingKeyPem) {
  image.signature = pelbundle::signMessage(pelbundle::md5(image.payload), signingKeyPem);
}

// Packs the data in the zlib format, which has a different header and checksum from a gzip member
// although both hold deflated data.
std::string zlibWrapped(const std::string& data) {
  // compressBound gives the worst case, so compress cannot run out of room. compress then sets
  // size to the length really written, and the resize drops the unused tail.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size,
           reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()));
  out.resize(size);
  return out;
}

// storeContent sees only the names listed here, so a new case must add its names. The tests
// compare BundleStore::size() as well, which catches an entry stored under a name that is not in
// the list.
const std::vector<std::string> kNames = {"a.w", "b.css", "dir/c.js", "z", "x", "plain", "good.w"};

TEST_F(BundleFixture, ABundledFolderLoadsEntryForEntry) {
  // The PNG content needs its explicit length: 8 signature bytes and 4 zeros make 12, and without
  // it the string would end at the first zero. "empty" must be stored as an entry with no bytes,
  // and "Main.w" must stay apart from "main.w".
  std::vector<pelbundle::Entry> entries = {
      {"main.w", "<!DOCTYPE html><title>m</title>"},
      {"viewer.w", "<p>viewer</p>"},
      {"css/app.css", "body{}"},
      {"img/a b.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\0", 12)},
      {"empty", ""},
      {"Main.w", "upper"},
  };
  ASSERT_TRUE(load(writeBundle("ok.dat", entries)));
  EXPECT_EQ(BundleStore::size(), entries.size());
  for (const auto& e : entries) {
    const auto bytes = BundleStore::get(e.name);
    ASSERT_NE(bytes, nullptr) << e.name;
    EXPECT_EQ(*bytes, e.content) << e.name;
  }
  // Names match exactly: a leading slash is not stripped and case is not folded.
  EXPECT_EQ(BundleStore::get("/main.w"), nullptr);
  EXPECT_EQ(BundleStore::get("main.W"), nullptr);
}

// Each row gives a length and a name, and a slice starts where the lengths before it add up to.
// For "11222z" with lengths 2, 3 and 1 the slices start at 0, 2 and 5, so "x" is first "11" and
// then "222", and the later one stays.
TEST_F(BundleFixture, SlicesFollowTheTableOrderAndItsRules) {
  struct Case {
    const char* what;
    std::vector<TableRow> table;
    std::string content;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"table order, not name order",
       {{3, "z", {}}, {2, "a.w", {}}},
       "zzzaa",
       {{"z", "zzz"}, {"a.w", "aa"}}},
      {"a repeated name keeps the later slice",
       {{2, "x", {}}, {3, "x", {}}, {1, "z", {}}},
       "11222z",
       {{"x", "222"}, {"z", "z"}}},
      {"an entry reaching past the end is cut off",
       {{2, "a.w", {}}, {100, "b.css", {}}},
       "aabbb",
       {{"a.w", "aa"}, {"b.css", "bbb"}}},
      {"an entry starting at the very end is empty",
       {{3, "a.w", {}}, {4, "b.css", {}}},
       "aaa",
       {{"a.w", "aaa"}, {"b.css", ""}}},
      {"no entries and an empty payload empty the store", {}, "", {}},
  };
  for (const auto& c : cases) {
    BundleStore::clear();
    // This entry is in none of the bundles, so finding it after the load would mean that the
    // content was added to the store instead of replacing it.
    BundleStore::put("plain", "old");
    BundleImage image = signedImage(c.table, c.content);
    std::string path = writeBytes("case.dat", pelbundle::serializeBundle(image, testKeys().payloadKey));
    ASSERT_TRUE(load(path)) << c.what;
    EXPECT_EQ(storeContent(kNames), c.expected) << c.what;
    EXPECT_EQ(BundleStore::size(), c.expected.size()) << c.what;
  }
}

TEST_F(BundleFixture, DamagedBundlesLeaveTheStoreAsItWas) {
  using Mutation = std::function<std::string(BundleImage&)>;
  // Changes to the image are made before this call, so they reach the file in its proper layout;
  // cuts and flips of raw file bytes are made on the string it returns.
  auto serialize = [](BundleImage& image) {
    return pelbundle::serializeBundle(image, testKeys().payloadKey);
  };
  // The lengths 3 + 2 match the 5 bytes of content exactly, so the unchanged image is sound and a
  // refusal can only come from the mutation.
  const std::vector<TableRow> table = {{3, "a.w", {}}, {2, "b.css", {}}};
  const std::string content = "aaabb";
  const size_t signatureAt = pelbundle::kHeaderPrefixLength;
  struct Case {
    const char* what;
    Mutation make;
  } cases[] = {
      {"wrong magic", [&](BundleImage& i) { i.magic = "RES?" + std::string(1, '\0'); return serialize(i); }},
      {"magic without its zero byte", [&](BundleImage& i) { i.magic = "RES!!"; return serialize(i); }},
      {"empty file", [](BundleImage&) { return std::string(); }},
      {"header only", [&](BundleImage& i) { return serialize(i).substr(0, 6); }},
      {"cut in the IV", [&](BundleImage& i) { return serialize(i).substr(0, 20); }},
      {"cut in the signature", [&](BundleImage& i) { return serialize(i).substr(0, signatureAt + 100); }},
      {"cut in the entry table",
       [&](BundleImage& i) { return serialize(i).substr(0, signatureAt + 256 + 8 + 6 + 2); }},
      {"cut in the payload", [&](BundleImage& i) { std::string f = serialize(i); return f.substr(0, f.size() - 3); }},
      {"payload length beyond the file", [&](BundleImage& i) { i.payloadLength = 0x7FFFFFF0u; return serialize(i); }},
      {"entry count beyond the file", [&](BundleImage& i) { i.entryCount = 0xFFFFFFFFu; return serialize(i); }},
      {"zero-length name", [&](BundleImage& i) { i.table[0].nameLength = 0; i.table[0].name.clear(); return serialize(i); }},
      {"negative name length", [&](BundleImage& i) { i.table[0].nameLength = -3; return serialize(i); }},
      {"zero payload length", [&](BundleImage& i) { i.payload.clear(); resign(i); return serialize(i); }},
      {"no signature", [&](BundleImage& i) { i.signature.clear(); return serialize(i); }},
      {"flipped signature byte", [&](BundleImage& i) { i.signature[100] ^= 0x01; return serialize(i); }},
      {"signed with another key", [&](BundleImage& i) { resign(i, bundletest::otherKeys().signingKeyPem); return serialize(i); }},
      {"flipped encrypted payload byte",
       [&](BundleImage& i) { std::string f = serialize(i); f[f.size() - 5] ^= 0x20; return f; }},
      {"wrapped offsets",
       [&](BundleImage& i) {
         // In 32 bits the last "a.w" would start at 0 again and "b.css" at 3: every slice
         // in range, every one wrong.
         i.table = {{0xFFFFFFFFu, "a.w", {}}, {1, "a.w", {}}, {3, "a.w", {}}, {2, "b.css", {}}};
         // 4294967295 + 1 is 0 in 32 bits, so starts have to be added up in a wider type. Then the
         // second row starts at 4294967295, far past the 5 inflated bytes, and the bundle is
         // refused.
         return serialize(i);
       }},
      {"gzip bomb: more inflated bytes than the table holds",
       [&](BundleImage& i) {
         // The table accounts for 5 bytes while this inflates to 8 MiB. It is signed again below,
         // so the excess itself has to be what stops the load.
         i.payload = pelbundle::gzipMember(std::string(8 << 20, '\0'));
         resign(i);
         return serialize(i);
       }},
      {"no entries but a payload", [&](BundleImage& i) { i.table.clear(); return serialize(i); }},
      {"entry starting past the inflated end",
       [&](BundleImage& i) {
         // The length of 10 alone would merely be cut off at the end, and a start at exactly 5
         // would give an empty entry; starting beyond the end is what makes the bundle bad.
         i.table = {{10, "a.w", {}}, {1, "z", {}}};  // "z" would start at 10 of 5
         return serialize(i);
       }},
      {"corrupt gzip", [&](BundleImage& i) { i.payload[i.payload.size() / 2] ^= 0x55; resign(i); return serialize(i); }},
      {"gzip member cut short", [&](BundleImage& i) { i.payload.resize(i.payload.size() - 6); resign(i); return serialize(i); }},
      {"zlib stream in place of gzip", [&](BundleImage& i) { i.payload = zlibWrapped(content); resign(i); return serialize(i); }},
  };

  for (const auto& c : cases) {
    BundleStore::clear();
    // Loading a sound bundle first shows that the loader works just before each refusal. "b.css"
    // is also in the damaged bundle with other content, so even a partly applied load would change
    // the comparison.
    ASSERT_TRUE(load(writeBundle("good.dat", {{"good.w", "<p>kept</p>"}, {"b.css", "kept"}})));
    auto before = storeContent(kNames);
    // The mutations change the image in place, so each case gets a new one.
    BundleImage image = signedImage(table, content);
    std::string path = writeBytes("damaged.dat", c.make(image));
    EXPECT_FALSE(load(path)) << c.what;
    EXPECT_EQ(storeContent(kNames), before) << c.what;
    EXPECT_EQ(BundleStore::size(), 2u) << c.what;
  }
  EXPECT_FALSE(load((dir_ / "missing.dat").string()));
  // The bundle is sound, so it is the null key that is refused.
  EXPECT_FALSE(loadResourceBundleWithKey(writeBundle("x.dat", {{"a.w", "a"}}), nullptr));
}

TEST_F(BundleFixture, OnlyAMissingOrForeignFileIsLoggedAsAnInvalidHeader) {
  std::string logPath = (dir_ / "log.txt").string();
  zrk::configureLogging(logPath, 0, false, false);
  zrk::setLogLevel(1);
  // The file is read while logging is still running, so the counts rely on a line having reached
  // the file by the time load returns.
  auto logText = [&] {
    std::ifstream in(logPath);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find("Invalid resource file header."); at != std::string::npos;
         at = text.find("Invalid resource file header.", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_FALSE(load((dir_ / "missing.dat").string()));
  EXPECT_FALSE(load(writeBytes("short.dat", "RES!")));
  // The first four bytes are right but the fifth is 1 instead of 0, which is enough to make the
  // file foreign.
  EXPECT_FALSE(load(writeBytes("foreign.dat", std::string("RES!\x01\x01\0\0", 8) + std::string(64, 'x'))));
  EXPECT_EQ(count(logText()), 3u);

  // Past the header, failures are silent.
  BundleImage image = signedImage({{2, "a.w", {}}}, "aa");
  image.signature[0] ^= 1;
  EXPECT_FALSE(load(writeBytes("bad.dat", pelbundle::serializeBundle(image, testKeys().payloadKey))));
  // These 8 bytes have the correct magic and then end, so the failure lies past the header check
  // and must add no line: the count stays at the 3 from above.
  EXPECT_FALSE(load(writeBytes("cut.dat", std::string("RES!\0\0\0\0", 8))));
  std::string text = logText();
  EXPECT_EQ(count(text), 3u) << text;
  // Logging is ended before TearDown removes the folder that holds the log file.
  zrk::shutdownLogging();
}

TEST_F(BundleFixture, HeaderBytesFiveToSevenAndTrailingBytesAreNotRead) {
  BundleImage image = signedImage({{2, "a.w", {}}}, "aa");
  // These fields are set after signing and the load must still succeed, since the signature
  // depends on the payload alone.
  image.version = 0xEE;
  image.reserved = 0xBEEF;
  image.trailer = "trailing bytes";
  ASSERT_TRUE(load(writeBytes("any.dat", pelbundle::serializeBundle(image, testKeys().payloadKey))));
  ASSERT_NE(BundleStore::get("a.w"), nullptr);
  EXPECT_EQ(*BundleStore::get("a.w"), "aa");
}

TEST_F(BundleFixture, VerificationTakesTheInstalledKeyText) {
  // The digest is 16 raw bytes, the length passed by hand to verifyWithPublicKey below.
  std::string message = pelbundle::md5("payload");
  std::string signature = pelbundle::signMessage(message, testKeys().signingKeyPem);
  auto bytes = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
  // verifyBundleSignature uses the key last given to setVerifyKey, whereas verifyWithPublicKey
  // takes its key as an argument.
  auto verify = [&](const std::string& m, const std::string& s) {
    return verifyBundleSignature(bytes(m), static_cast<uint32_t>(m.size()), bytes(s),
                                 static_cast<uint32_t>(s.size()));
  };
  EXPECT_TRUE(verify(message, signature));
  EXPECT_FALSE(verify(pelbundle::md5("other"), signature));
  EXPECT_TRUE(verifyWithPublicKey(testKeys().verifyKeyPem.c_str(), bytes(message), 16,
                                  bytes(signature), static_cast<uint32_t>(signature.size())));
  EXPECT_FALSE(verifyWithPublicKey("not a key", bytes(message), 16, bytes(signature),
                                   static_cast<uint32_t>(signature.size())));
  EXPECT_FALSE(verifyWithPublicKey(nullptr, nullptr, 0, nullptr, 0));

  // The message and signature stay the same while the installed key changes, so each refusal is
  // due to the key.
  setVerifyKey(bundletest::otherKeys().verifyKeyPem.c_str());
  EXPECT_FALSE(verify(message, signature));
  setVerifyKey(nullptr);
  EXPECT_FALSE(verify(message, signature));
  // The installed key outlives this test and SetUpTestSuite sets it only once per suite, so it
  // must be put back for the threads below and for the tests that follow.
  setVerifyKey(testKeys().verifyKeyPem.c_str());

  // Verifications from several threads run one at a time and all answer.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  // Four threads with five verifications each make the 20 expected below; one that failed or was
  // refused under contention would lower the sum.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) good += verify(message, signature) ? 1 : 0;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 20);
}

}  // namespace
