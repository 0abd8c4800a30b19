// Keys and signatures made in a test, in the forms the program reads them: PEM armor around DER,
// a signer's signature of a message, and a DSA signature turned into DER.
#pragma once

#include <cryptopp/base64.h>
#include <cryptopp/dsa.h>
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>

#include <cstddef>
#include <string>

namespace pel::test {

// PEM armor around DER: the body wrapped at 64 columns with the given line end.
inline std::string armor(const std::string& der, const std::string& label = "PUBLIC KEY",
                         const std::string& eol = "\n") {
  std::string body;
  CryptoPP::StringSource(der, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(body), false));
  std::string pem = "-----BEGIN " + label + "-----" + eol;
  for (size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + eol;
  return pem + "-----END " + label + "-----" + eol;
}

// A key's DER encoding.
template <class Key>
std::string der(const Key& key) {
  std::string out;
  CryptoPP::StringSink sink(out);
  key.Save(sink);
  return out;
}

// The signature `signer` makes of `message`.
template <class Signer>
std::string sign(const Signer& signer, const std::string& message) {
  CryptoPP::AutoSeededRandomPool rng;
  std::string signature;
  CryptoPP::StringSource(message, true,
                         new CryptoPP::SignerFilter(rng, signer, new CryptoPP::StringSink(signature)));
  return signature;
}

// A DSA signature (r and s side by side, as Crypto++ makes it) in DER.
inline std::string derSignature(const std::string& p1363) {
  std::string out(p1363.size() + 16, '\0');
  const size_t n = CryptoPP::DSAConvertSignatureFormat(
      reinterpret_cast<CryptoPP::byte*>(out.data()), out.size(), CryptoPP::DSA_DER,
      reinterpret_cast<const CryptoPP::byte*>(p1363.data()), p1363.size(), CryptoPP::DSA_P1363);
  out.resize(n);
  return out;
}

}  // namespace pel::test
