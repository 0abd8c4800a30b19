/*
 * Supplies the text parts of an HTTP reply's head. One function maps a status code to a fixed
 * phrase through a table, with a fallback by range; the other rewrites a string byte by byte into
 * printable ASCII. They share no state and neither calls the other.
 */
#include "desk/web/http_text.h"

namespace desk::web {

// The result points to a string literal, so it stays valid for the whole run and is not to be
// freed.
const char* statusReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Time-out";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested range not satisfiable";
    case 417: return "Expectation Failed";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Time-out";
    case 505: return "HTTP Version not supported";
    default: break;
  }
  // The tests must stay in ascending order, as each checks only an upper bound: 418 fails the
  // first three and gets "Bad Request".
  if (status < 200) return "Continue";
  if (status < 300) return "OK";
  if (status < 400) return "Multiple Choices";
  if (status < 500) return "Bad Request";
  return "Internal Server Error";
}

std::string httpSafeText(std::string_view text) {
  std::string safe;
  // Each step consumes at least one byte and writes exactly one, so the result never outgrows
  // this.
  safe.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Where char is signed, a byte such as 0xc3 would be negative and pass for ASCII below without
    // this cast.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      safe.push_back(c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c));
      ++i;
      continue;
    }
    // One "?" for a whole UTF-8 sequence (lead byte and the continuation bytes that follow it),
    // one for each stray byte.
    size_t follow = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
    ++i;
    // Stopping at the first byte that is no continuation keeps a cut-off sequence from swallowing
    // its neighbour: e2 82 41 gives "?A".
    while (follow > 0 && i < text.size() && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) {
      ++i;
      --follow;
    }
    safe.push_back('?');
  }
  return safe;
}

}  // namespace desk::web
