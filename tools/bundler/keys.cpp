/*
 * Creates, checks and stores the bundle's key set and renders it as a C++ header. ensureKeySet
 * reads a complete stored set or generates one, and checkKeySet runs on a stored set there and
 * again in renderKeysHeader. Between these functions the RSA keys travel as PEM text, which
 * pemEncode and pemDecode convert to and from the DER bytes that Crypto++ saves and loads. Nothing
 * is kept in memory between calls.
 */
#include "tools/bundler/keys.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

#include "bundle/format.h"

namespace fs = std::filesystem;

namespace pelbundle {
namespace {

constexpr const char* kPayloadKeyFile = "payload.key";
constexpr const char* kSigningKeyFile = "signing-key.pem";
constexpr const char* kVerifyKeyFile = "verify-key.pem";

std::string derOf(const CryptoPP::RSA::PrivateKey& key) {
  std::string der;
  CryptoPP::StringSink sink(der);
  key.Save(sink);
  return der;
}

std::string derOf(const CryptoPP::RSA::PublicKey& key) {
  std::string der;
  CryptoPP::StringSink sink(der);
  key.Save(sink);
  return der;
}

// pemDecode stays outside the try, so its own messages pass through unchanged. What Crypto++
// throws while loading becomes a std::runtime_error, with the last argument telling which key was
// at fault.
template <typename Key>
Key loadKey(const std::string& pem, std::string_view label, const char* what) {
  std::string der = pemDecode(pem, label);
  Key key;
  try {
    CryptoPP::StringSource source(der, true);
    key.Load(source);
  } catch (const CryptoPP::Exception& e) {
    throw std::runtime_error(std::string("unreadable ") + what + ": " + e.what());
  }
  return key;
}

std::string hexWord(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08Xu", v);
  return buf;
}

}  // namespace

std::string pemEncode(std::string_view der, std::string_view label) {
  std::string body;
  // The filters own the objects passed by new and free them with the temporary source. The sink
  // only refers to body, which is complete when this statement ends.
  CryptoPP::StringSource(reinterpret_cast<const CryptoPP::byte*>(der.data()), der.size(), true,
                         new CryptoPP::Base64Encoder(new CryptoPP::StringSink(body), true, 64));
  if (!body.empty() && body.back() != '\n') body.push_back('\n');
  std::string out = "-----BEGIN ";
  out.append(label).append("-----\n").append(body).append("-----END ").append(label).append("-----\n");
  return out;
}

// Takes the first block of this label, so text and blocks with other labels may come before it.
// The end line is searched for only behind the begin line.
std::string pemDecode(std::string_view pem, std::string_view label) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  size_t b = pem.find(begin);
  if (b == std::string_view::npos) throw std::runtime_error("no \"" + begin + "\" line");
  b += begin.size();
  size_t e = pem.find(end, b);
  if (e == std::string_view::npos) throw std::runtime_error("no \"" + end + "\" line");
  std::string body;
  for (char c : pem.substr(b, e - b)) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == '/' || c == '=';
    // Crypto++'s Base64Decoder skips characters it does not know, so without this check a damaged
    // block would decode to wrong bytes instead of failing here.
    if (!base64) throw std::runtime_error("PEM block holds a character outside Base64");
    body.push_back(c);
  }
  // Padded Base64 comes in groups of four once white space is gone: 1624 characters pass, while
  // 1623 mean that something was lost.
  if (body.empty() || body.size() % 4 != 0) throw std::runtime_error("PEM block has a broken length");
  std::string der;
  CryptoPP::StringSource(body, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(der)));
  return der;
}

KeySet generateKeySet(unsigned rsaBits) {
  if (rsaBits < kMinRsaBits) throw std::runtime_error("RSA keys must have at least 2048 bits");
  CryptoPP::AutoSeededRandomPool rng;
  KeySet keys;
  keys.payloadKey.resize(kKeyLength);
  rng.GenerateBlock(reinterpret_cast<CryptoPP::byte*>(keys.payloadKey.data()), kKeyLength);
  CryptoPP::RSA::PrivateKey priv;
  priv.GenerateRandomWithKeySize(rng, rsaBits);
  CryptoPP::RSA::PublicKey pub(priv);
  keys.signingKeyPem = pemEncode(derOf(priv), "PRIVATE KEY");
  keys.verifyKeyPem = pemEncode(derOf(pub), "PUBLIC KEY");
  return keys;
}

void checkKeySet(const KeySet& keys) {
  if (keys.payloadKey.size() != kKeyLength) {
    throw std::runtime_error("the payload key must be 32 bytes, not " +
                             std::to_string(keys.payloadKey.size()));
  }
  auto priv = loadKey<CryptoPP::RSA::PrivateKey>(keys.signingKeyPem, "PRIVATE KEY", "signing key");
  auto pub = loadKey<CryptoPP::RSA::PublicKey>(keys.verifyKeyPem, "PUBLIC KEY", "verify key");
  CryptoPP::AutoSeededRandomPool rng;
  if (!priv.Validate(rng, 2)) throw std::runtime_error("the signing key fails validation");
  // The modulus and exponent are the whole public key, so equality proves the pair. It also lets
  // the size check below look at the public key alone.
  if (priv.GetModulus() != pub.GetModulus() || priv.GetPublicExponent() != pub.GetPublicExponent()) {
    throw std::runtime_error("the verify key does not belong to the signing key");
  }
  if (pub.GetModulus().BitCount() < kMinRsaBits) {
    throw std::runtime_error("the RSA modulus has fewer than 2048 bits");
  }
}

KeySet readKeySet(const fs::path& dir) {
  KeySet keys;
  keys.payloadKey = readWholeFile(dir / kPayloadKeyFile);
  keys.signingKeyPem = readWholeFile(dir / kSigningKeyFile);
  keys.verifyKeyPem = readWholeFile(dir / kVerifyKeyFile);
  return keys;
}

// The size in rsaBits matters only for a new set: a stored 3072-bit pair is returned as it is even
// when 2048 is asked for. When this throws, the generated flag is left untouched.
KeySet ensureKeySet(const fs::path& dir, bool* generated, unsigned rsaBits) {
  const fs::path files[] = {dir / kPayloadKeyFile, dir / kSigningKeyFile, dir / kVerifyKeyFile};
  int present = 0;
  for (const auto& f : files) present += fs::exists(f) ? 1 : 0;
  if (present == 3) {
    KeySet keys = readKeySet(dir);
    try {
      checkKeySet(keys);
    } catch (const std::exception& e) {
      throw std::runtime_error("the keys in " + dir.string() + " are damaged (" + e.what() +
                               "); remove the folder to make new ones");
    }
    if (generated) *generated = false;
    return keys;
  }
  if (present != 0) {
    throw std::runtime_error("the key folder " + dir.string() +
                             " holds only part of a key set; remove it to make new keys");
  }
  // Generated before the folder is created, so a failure here leaves nothing on disk.
  KeySet keys = generateKeySet(rsaBits);
  fs::create_directories(dir);
  // The private half is written first and readable by its owner only.
  writeFileAtomically(files[1], keys.signingKeyPem);
  fs::permissions(files[1], fs::perms::owner_read | fs::perms::owner_write);
  writeFileAtomically(files[2], keys.verifyKeyPem);
  // If one of these writes fails, the files already in place make the next run stop at the
  // partial-set error above instead of mixing old and new keys.
  writeFileAtomically(files[0], keys.payloadKey);
  if (generated) *generated = true;
  return keys;
}

std::string renderKeysHeader(const KeySet& keys) {
  checkKeySet(keys);
  // Unsigned bytes keep the shifts and XORs below free of sign extension. If bytes 3, 29 and 17
  // are 0x12, 0x34 and 0x05, the seed is 0x1200 ^ 0x34 ^ 0x50 = 0x1264.
  const auto* k = reinterpret_cast<const unsigned char*>(keys.payloadKey.data());
  // The mask seed comes from the key itself, so the header is the same for the same key set.
  const uint16_t seed = static_cast<uint16_t>((k[3] << 8) ^ k[29] ^ (k[17] << 4));
  std::ostringstream out;
  out << "// Made by the bundle key generator for this build folder. Never commit it.\n"
         "#pragma once\n\n#include <cstddef>\n#include <cstdint>\n\n"
         "namespace pelmora::bundle_keys {\n\n"
         "// The payload key as eight words, each stored little-endian, first word first.\n"
         "inline constexpr uint32_t kPayloadKeyWords[8] = {\n";
  for (int i = 0; i < 8; ++i) {
    // Four words go on a row. Key bytes 01 02 03 04 become 0x04030201u.
    out << (i % 4 == 0 ? "    " : " ") << hexWord(readLe32(k + 4 * i)) << ",";
    if (i % 4 == 3) out << "\n";
  }
  out << "};\n\n"
         "// The public key PEM, one entry per character, masked with pelbundle::verifyKeyMask.\n"
         "inline constexpr uint16_t kVerifyKeySeed = "
      << seed << "u;\ninline constexpr size_t kVerifyKeyLength = " << keys.verifyKeyPem.size()
      << ";\ninline constexpr uint16_t kVerifyKeyTable[kVerifyKeyLength] = {";
  for (size_t i = 0; i < keys.verifyKeyPem.size(); ++i) {
    if (i % 10 == 0) out << "\n   ";
    auto c = static_cast<unsigned char>(keys.verifyKeyPem[i]);
    // The mask is taken per position, so a reader needs the same seed and index; a second XOR with
    // it gives the character back. The cast makes the stream print a number.
    out << " " << static_cast<uint16_t>(c ^ verifyKeyMask(seed, i)) << "u,";
  }
  out << "\n};\n\n}  // namespace pelmora::bundle_keys\n";
  return out.str();
}

std::string readWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::ostringstream buf;
  // For an empty file this sets the fail bit of buf, not of in, so the result is an empty string
  // and no error.
  buf << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return buf.str();
}

void writeFileAtomically(const fs::path& path, std::string_view content) {
  fs::path tmp = path;
  // The temporary file lies in the target's folder because a rename cannot cross file systems. The
  // process id keeps parallel runs apart: payload.key is written as payload.key.tmp1234 by process
  // 1234.
  tmp += ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot create " + tmp.string());
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Pushes the buffered bytes out now, so that a full disk shows in the check below and not in
    // the destructor, which reports nothing.
    out.flush();
    if (!out) {
      out.close();
      std::error_code ec;
      fs::remove(tmp, ec);
      throw std::runtime_error("cannot write " + tmp.string());
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw std::runtime_error("cannot replace " + path.string());
  }
}

bool writeFileIfChanged(const fs::path& path, std::string_view content) {
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    try {
      if (readWholeFile(path) == content) return false;
    } catch (const std::runtime_error&) {
      // Unreadable: write it anew.
    }
  }
  // A bare file name has no parent folder to create.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  writeFileAtomically(path, content);
  return true;
}

}  // namespace pelbundle
