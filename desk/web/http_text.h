// The texts of a reply's head, kept once for the framework's response writer and for the engines'
// last check of every reply they hand to the browser: the standard reason phrases, and text made
// safe to send as a reason phrase or a header value.
#pragma once

#include <string>
#include <string_view>

namespace desk::web {

// The standard reason phrase of a status code, spelled as in RFC 2616 ("Request Time-out"), or
// the phrase of its class for any other code: below 200 "Continue" (0 and negative codes
// included), then "OK", "Multiple Choices", "Bad Request", and "Internal Server Error" from 500
// up. Never null.
const char* statusReasonPhrase(int status);

// `text` made safe to send as a reason phrase or a header value: every control character (CR, LF
// and tab included) becomes a space, every non-ASCII character (one UTF-8 sequence, or one stray
// byte) a "?". Nothing is dropped, so words stay apart and the reader sees where a character was.
std::string httpSafeText(std::string_view text);

}  // namespace desk::web
