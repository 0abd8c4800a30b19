// Signature checks with keys made here: DSA, RSA and Ed25519, valid and spoiled in every way.
#include "vesk/signature.h"

#include <gtest/gtest.h>

#include <cryptopp/base64.h>
#include <cryptopp/dsa.h>
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <cryptopp/xed25519.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "bytes.h"
#include "support/signing_keys.h"
#include "vesk/crypto.h"
#include "vesk/tdata.h"

using namespace cryptotest;

namespace {

using pel::test::armor;
using pel::test::der;
using pel::test::derSignature;
using pel::test::sign;

// The keys are made once for the whole suite: DSA parameters take a while.
struct Keys {
  // Must stay the first member: members are initialized in declaration order, and ed and edOther
  // draw on rng in the initializer list.
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::DSA::PrivateKey dsa, dsaOther;
  CryptoPP::RSA::PrivateKey rsa, rsaOther;
  CryptoPP::ed25519Signer ed, edOther;
  std::string dsaPem, dsaOtherPem, rsaPem, rsaOtherPem, edPem, edOtherPem;

  Keys() : ed(rng), edOther(rng) {
    dsa.GenerateRandomWithKeySize(rng, 1024);
    // Same group, another key: only y differs.
    dsaOther.Initialize(rng, dsa.GetGroupParameters().GetModulus(), dsa.GetGroupParameters().GetSubgroupOrder(),
                        dsa.GetGroupParameters().GetSubgroupGenerator());
    rsa.GenerateRandomWithKeySize(rng, 1024);
    rsaOther.GenerateRandomWithKeySize(rng, 1024);
    CryptoPP::DSA::PublicKey dsaPublic, dsaOtherPublic;
    dsa.MakePublicKey(dsaPublic);
    dsaOther.MakePublicKey(dsaOtherPublic);
    dsaPem = armor(der(dsaPublic));
    dsaOtherPem = armor(der(dsaOtherPublic));
    // Converting to RSA::PublicKey copies just the modulus and public exponent, so no private part
    // reaches the PEM text.
    rsaPem = armor(der(CryptoPP::RSA::PublicKey(rsa)));
    rsaOtherPem = armor(der(CryptoPP::RSA::PublicKey(rsaOther)));
    edPem = armor(der(CryptoPP::ed25519Verifier(ed).GetPublicKey()));
    edOtherPem = armor(der(CryptoPP::ed25519Verifier(edOther).GetPublicKey()));
  }
  // The DSA checks take a DER sequence of r and s, so the signer's output is re-encoded before it
  // is returned.
  std::string signDsa(const std::string& m) { return derSignature(sign(CryptoPP::DSA::Signer(dsa), m)); }
  // The signer hashes its input with SHA-1 itself, so a message that is already a digest is hashed
  // once more.
  std::string signRsa(const std::string& m) { return sign(CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Signer(rsa), m); }
  std::string signEd(const std::string& m) { return sign(ed, m); }
};

// The keys are generated at the first call, not at program start, so a run that selects none of
// these tests does not pay for them. The tests share this one object and must leave its keys
// unchanged.
Keys& keys() {
  static Keys k;
  return k;
}

// Runs a check and returns its answer and what it wrote to standard error.
std::pair<bool, std::string> check(const std::function<bool()>& f) {
  // Google Test allows one stderr capture at a time, so f must not call check() itself. The result
  // is stored first, so that the capture ends only after f has finished writing.
  testing::internal::CaptureStderr();
  const bool result = f();
  return {result, testing::internal::GetCapturedStderr()};
}

// Changes one bit and keeps the length, so a spoiled signature still has its proper shape and
// fails in the comparison, not in parsing. The string must not be empty, because back() needs a
// last character.
std::string flipLast(std::string s) {
  s.back() = static_cast<char>(s.back() ^ 1);
  return s;
}

// The DER inside an armored key made by armor().
std::string derOf(const std::string& pem) {
  // The body starts after the first line break, so the BEGIN line must end with one. Line breaks
  // inside the body are handed on to base64Decode.
  const size_t body = pem.find('\n') + 1;
  return Vesk::base64Decode(pem.substr(body, pem.find("-----END") - body));
}

std::string withoutEndLine(const std::string& pem) { return pem.substr(0, pem.find("-----END")); }

// rfind with position 0 tries the start alone and does not search the rest. An empty prefix
// matches anything, which is why the table test compares with "" separately when it expects
// silence.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Owns a file on disk for the length of a scope. The process id keeps parallel runs apart, but two
// objects alive in one process need different names. Do not copy one: the copy's destructor would
// remove the same file.
class TempFile {
 public:
  TempFile(const std::string& name, const std::string& bytes)
      : path_((std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))).string()) {
    // The stream is a temporary that closes at the end of this statement, so the bytes are written
    // out before anyone opens the path.
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using Verify = std::function<bool(const std::string& message, const std::string& signature, const std::string& pem)>;

// Brings the three schemes to one call shape, so the same table of cases can run over each. sign
// uses the private key that belongs to pem; the other two keys must never verify its signatures.
struct Scheme {
  const char* name;
  Verify verify;
  std::function<std::string(const std::string&)> sign;
  std::string pem, otherPem, foreignPem;  // own key, another key of the scheme, a key of another scheme
};

std::vector<Scheme> schemes() {
  // The signing lambdas outlive this call. What they capture by reference is the static object
  // inside keys(), not a local, so they stay valid.
  Keys& k = keys();
  const auto rsaVerify = [](const std::string& m, const std::string& s, const std::string& pem) {
    return Vesk::verifyRsaSignaturePem(data(m), data(s), pem);
  };
  return {
      {"DSA", &Vesk::verifyDsaSignature, [&k](const std::string& m) { return k.signDsa(m); }, k.dsaPem, k.dsaOtherPem, k.rsaPem},
      {"Ed25519", &Vesk::verifyEd25519Signature, [&k](const std::string& m) { return k.signEd(m); }, k.edPem, k.edOtherPem,
       k.rsaPem},
      {"RSA", rsaVerify, [&k](const std::string& m) { return k.signRsa(m); }, k.rsaPem, k.rsaOtherPem, k.edPem},
  };
}

}  // namespace

TEST(Signatures, TableOfValidAndSpoiledCasesForEveryScheme) {
  // The update check signs a raw SHA-1 digest; any bytes will do as the message.
  const std::string message = fromHex("a9993e364706816aba3e25717850c26c9cd0d89d");
  for (const Scheme& s : schemes()) {
    SCOPED_TRACE(s.name);
    const std::string signature = s.sign(message);
    // Each case changes one input of the valid call. The expected stderr separates two kinds of
    // refusal: a usable key with a signature that does not match is a silent false, while a key
    // that cannot be loaded reports an exception.
    const struct {
      const char* what;
      std::string message, signature, pem;
      bool result;
      std::string stderrPrefix;  // "" means nothing written
    } cases[] = {
        {"valid", message, signature, s.pem, true, ""},
        {"CR LF lines", message, signature, armor(derOf(s.pem), "PUBLIC KEY", "\r\n"), true, ""},
        {"tampered data", flipLast(message), signature, s.pem, false, ""},
        {"tampered signature", message, flipLast(signature), s.pem, false, ""},
        {"wrong key", message, signature, s.otherPem, false, ""},
        {"wrong scheme", message, signature, s.foreignPem, false, "Crypto++ exception: "},
        {"garbage key body", message, signature, armor("not a key at all"), false, "Crypto++ exception: "},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const auto [result, err] = check([&] { return s.verify(c.message, c.signature, c.pem); });
      EXPECT_EQ(result, c.result);
      if (c.stderrPrefix.empty())
        EXPECT_EQ(err, "");
      else
        EXPECT_TRUE(startsWith(err, c.stderrPrefix)) << err;
    }
  }
}

TEST(Signatures, PemArmorOfEd25519AndRsaKeys) {
  const std::string message = "payload digest";
  for (const Scheme& s : schemes()) {
    // The DSA check answers bad armor with a Crypto++ exception, not with the PEM message expected
    // below; the next test covers it.
    if (std::string(s.name) == "DSA") continue;
    SCOPED_TRACE(s.name);
    const std::string signature = s.sign(message);
    // Takes what lies between the first line break and the END marker. With the break at 26 and
    // the marker at 140, it copies 140 - 26 - 1 = 113 characters from position 27.
    const std::string body = s.pem.substr(s.pem.find('\n') + 1, s.pem.find("-----END") - s.pem.find('\n') - 1);
    // An unwrapped body, and text around the block, verify the same.
    std::string flat = body;
    std::erase(flat, '\n');
    EXPECT_TRUE(s.verify(message, signature, "-----BEGIN PUBLIC KEY-----" + flat + "-----END PUBLIC KEY-----"));
    EXPECT_TRUE(s.verify(message, signature, "key follows\n" + s.pem + "trailer\n"));
    // In order: no END line, no BEGIN line, nothing at all, and an unaccepted label. Apart from
    // the empty one they still carry the right key bytes, so it is the armor that gets them
    // refused.
    const std::string bads[] = {withoutEndLine(s.pem), s.pem.substr(s.pem.find('\n') + 1), std::string(),
                                armor(derOf(s.pem), "RSA PUBLIC KEY")};
    for (const std::string& bad : bads) {
      const auto [result, err] = check([&] { return s.verify(message, signature, bad); });
      EXPECT_FALSE(result);
      EXPECT_EQ(err, "Invalid PEM format.\n");
    }
  }
}

TEST(Signatures, DsaKeyLabelsSignatureEncodingAndKeyValidation) {
  Keys& k = keys();
  const std::string message = "message";
  const std::string signature = k.signDsa(message);
  const std::string keyDer = derOf(k.dsaPem);
  EXPECT_TRUE(Vesk::verifyDsaSignature(message, signature, armor(keyDer, "DSA PUBLIC KEY")));

  const auto expectError = [&](const std::string& sig, const std::string& pem, const std::string& prefix) {
    const auto [result, err] = check([&] { return Vesk::verifyDsaSignature(message, sig, pem); });
    EXPECT_FALSE(result);
    EXPECT_TRUE(startsWith(err, prefix)) << err;
  };
  expectError(signature, armor(keyDer, "RSA PUBLIC KEY"), "Crypto++ exception: ");
  expectError(signature, withoutEndLine(k.dsaPem), "Crypto++ exception: ");
  expectError(signature, "", "Crypto++ exception: ");
  // The length is given explicitly, and the three bytes are a well-formed DER integer. The refusal
  // is thus about the missing sequence, not about damaged encoding.
  expectError(std::string("\x02\x01\x01", 3), k.dsaPem, "Crypto++ exception: ");  // not a sequence
  expectError(signature.substr(0, signature.size() - 1), k.dsaPem, "Crypto++ exception: ");

  // A public key that fails validation is refused even with a matching signature shape.
  const auto& group = k.dsa.GetGroupParameters();
  CryptoPP::DSA::PublicKey broken;
  // The private exponent is positive, so adding the modulus p gives y > p, outside the allowed 1
  // to p - 1. The key still encodes and parses, which leaves validation to refuse it, hence the
  // "Standard exception" prefix.
  broken.Initialize(group.GetModulus(), group.GetSubgroupOrder(), group.GetSubgroupGenerator(),
                    k.dsa.GetPrivateExponent() + group.GetModulus());  // y out of range
  expectError(signature, armor(der(broken)), "Standard exception: Public key validation failed");

  // Encodings of r and s that are not the canonical ones are not accepted.
  CryptoPP::Integer r, s;
  {
    CryptoPP::StringSource src(signature, true);
    CryptoPP::BERSequenceDecoder seq(src);
    r.BERDecode(seq);
    s.BERDecode(seq);
  }
  const auto encode = [](const CryptoPP::Integer& a, const CryptoPP::Integer& b, const std::string& trailer) {
    std::string out;
    CryptoPP::StringSink sink(out);
    CryptoPP::DERSequenceEncoder seq(sink);
    a.DEREncode(seq);
    b.DEREncode(seq);
    // The sequence header holds the content length, so it reaches out only when MessageEnd runs;
    // out must not be read earlier. The trailer then lands behind the finished sequence.
    seq.MessageEnd();
    return out + trailer;
  };
  // The unchanged values pass after re-encoding, so the refusals below come from the change made
  // and not from encode.
  EXPECT_TRUE(Vesk::verifyDsaSignature(message, encode(r, s, ""), k.dsaPem));
  // One bit above the width of the subgroup order: for a 20-byte order this is 2^160. r + shift
  // keeps the low 20 bytes of r, so code that cut r to that width would accept it.
  const CryptoPP::Integer shift = CryptoPP::Integer::Power2(8 * group.GetSubgroupOrder().ByteCount());
  const auto [shifted, e1] = check([&] { return Vesk::verifyDsaSignature(message, encode(r + shift, s, ""), k.dsaPem); });
  EXPECT_FALSE(shifted);
  EXPECT_EQ(e1, "");
  const auto [trailing, e2] = check([&] { return Vesk::verifyDsaSignature(message, encode(r, s, "x"), k.dsaPem); });
  EXPECT_FALSE(trailing);
}

TEST(Signatures, Ed25519SignatureMustBeExactly64Bytes) {
  Keys& k = keys();
  const std::string signature = k.signEd("m");
  EXPECT_TRUE(Vesk::verifyEd25519Signature("m", signature, k.edPem));
  // The first 64 bytes are still the valid signature, so a check that ignored the surplus would
  // say yes.
  EXPECT_FALSE(Vesk::verifyEd25519Signature("m", signature + "x", k.edPem));
  EXPECT_FALSE(Vesk::verifyEd25519Signature("m", signature.substr(0, 63), k.edPem));
}

TEST(Signatures, FileFormsStreamTheFile) {
  Keys& k = keys();
  // Long enough to need many reads if the file is taken in chunks. The tampered copy differs in
  // its last byte alone, so a check that stopped early would miss it.
  const std::string contents = pattern(200000, 3);
  TempFile file("vesk-signed", contents);
  TempFile tampered("vesk-tampered", flipLast(contents));
  TempFile empty("vesk-empty", "");
  const std::string missing = file.path() + ".missing";
  const struct {
    const char* name;
    std::function<bool(const std::string&, const std::string&, const std::string&)> verify;
    std::string signature, pem;
  } forms[] = {
      {"DSA", &Vesk::verifyFileSignatureDsa, k.signDsa(contents), k.dsaPem},
      {"Ed25519", &Vesk::verifyFileSignatureEd25519, k.signEd(contents), k.edPem},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    EXPECT_TRUE(f.verify(file.path(), f.signature, f.pem));
    // Same message, the other form.
    if (std::string(f.name) == "DSA") {
      EXPECT_TRUE(Vesk::verifyDsaSignature(contents, f.signature, f.pem));
    }
    const auto [bad, e1] = check([&] { return f.verify(tampered.path(), f.signature, f.pem); });
    EXPECT_FALSE(bad);
    EXPECT_EQ(e1, "");
    EXPECT_FALSE(f.verify(file.path(), f.signature, std::string(f.name) == "DSA" ? k.dsaOtherPem : k.edOtherPem));
    // A missing file is false with a message, unlike a mismatch, which is silent. The message has
    // to name the path.
    const auto [none, e2] = check([&] { return f.verify(missing, f.signature, f.pem); });
    EXPECT_FALSE(none);
    EXPECT_TRUE(startsWith(e2, "Crypto++ exception: ")) << e2;
    EXPECT_NE(e2.find(missing), std::string::npos) << e2;
  }
  // A short signature shifts bytes between signature and file: no match.
  const std::string edSignature = k.signEd(contents);
  EXPECT_FALSE(check([&] { return Vesk::verifyFileSignatureEd25519(file.path(), edSignature.substr(0, 63), k.edPem); }).first);
  EXPECT_FALSE(check([&] { return Vesk::verifyFileSignatureEd25519(empty.path(), edSignature.substr(0, 63), k.edPem); }).first);
  // An empty file is a valid message: with a full signature made over "" it verifies, so the
  // refusal above is due to the short signature.
  EXPECT_TRUE(Vesk::verifyFileSignatureEd25519(empty.path(), k.signEd(""), k.edPem));
}

TEST(Signatures, RsaNeedsBothBuffers) {
  Keys& k = keys();
  const std::string signature = k.signRsa("m");
  EXPECT_TRUE(Vesk::verifyRsaSignaturePem(data("m"), data(signature), k.rsaPem));
  EXPECT_FALSE(check([&] { return Vesk::verifyRsaSignaturePem(nullptr, data(signature), k.rsaPem); }).first);
  EXPECT_FALSE(check([&] { return Vesk::verifyRsaSignaturePem(data("m"), nullptr, k.rsaPem); }).first);
  // An empty buffer is a different case from a null pointer: the object exists but holds no
  // signature bytes.
  EXPECT_FALSE(check([&] { return Vesk::verifyRsaSignaturePem(data("m"), std::make_shared<Vesk::TData>(), k.rsaPem); }).first);
  // An over-long signature is an error, not a match.
  EXPECT_FALSE(check([&] { return Vesk::verifyRsaSignaturePem(data("m"), data(signature + "x"), k.rsaPem); }).first);
}
