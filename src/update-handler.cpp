/*
 * Answers a POST that names a file, a signature and a key with the JSON body true or false. The
 * fields are checked before the file's content is read, then the algorithm name selects one of two
 * verifiers. A missing or unsuitable field leaves as an exception, whereas a signature that does
 * not match is an ordinary reply.
 */
#include "src/update-handler.h"

#include <sys/stat.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "src/post-actions.h"
#include "vesk/crypto.h"
#include "vesk/signature.h"
#include "vesk/tdata.h"
#include "zrkwebview/http-plugins/payload.h"
#include "zrkwebview/http/handler-list.h"
#include "zrkwebview/http/http-response-writer.h"
#include "zrkwebview/http/http-responses.h"

namespace http {

std::shared_ptr<HttpResponse> HttpUpdateHandler::verifySignatureAction(const nlohmann::json& body) {
  using zrk::plugin::payload::stringOr;
  const std::string signature = stringOr(body, "signature");
  // A NUL would cut the path short (another file would be checked): the reader refuses it. A FIFO
  // or device would block the read for ever.
  const std::string path = zrk::plugin::payload::pathOr(body, "path");
  const std::string pubkey = stringOr(body, "pubkey");
  const std::string algorithm = stringOr(body, "algorithm");
  if (path.empty()) throw std::invalid_argument("path is empty");
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file passes. A path that cannot be
  // examined, such as a missing file, is not rejected here but goes on to the hashing or verifying
  // call.
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    throw std::invalid_argument("path is not a regular file");
  }
  if (signature.empty()) throw std::invalid_argument("signature is empty");
  if (pubkey.empty()) throw std::invalid_argument("pubkey is empty");
  // The match is exact, so "ed25519" is refused, and the else branch below can only mean ED25519.
  if (algorithm != "DSA" && algorithm != "ED25519") {
    throw std::invalid_argument("unsupported algorithm");
  }
  const std::string signatureBytes = Vesk::base64Decode(signature);
  bool valid = false;
  if (algorithm == "DSA") {
    const std::shared_ptr<Vesk::TData> digest = Vesk::hashFile(path, Vesk::HashType::SHA1);
    // Without a digest nothing was checked, so this raises instead of answering false.
    if (!digest || digest->length() == 0) throw std::runtime_error("Failed to get sha1 digest");
    const std::string message(reinterpret_cast<const char*>(digest->bytes()), digest->length());
    valid = Vesk::verifyDsaSignature(message, signatureBytes, pubkey);
  } else {
    valid = Vesk::verifyFileSignatureEd25519(path, signatureBytes, pubkey);
  }
  return std::make_shared<HttpMimeResponse>(valid ? "true" : "false", "application/json");
}

bool HttpUpdateHandler::handlePost(HttpRequest* request, HttpResponseConnection* connection) {
  answerPostAction(request, connection, {{"verify-signature", verifySignatureAction}});
  return true;
}

void registerUpdateHandler() {
  // A function-local static is built on the first call only, so repeated calls add no second
  // wrapper.
  static const HandlerWrapper wrapper(std::make_shared<HttpUpdateHandler>(), false);
  (void)wrapper;
}

}  // namespace http
