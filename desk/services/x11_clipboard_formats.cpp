// The translation between the program's clipboard formats and the selection's targets: the
// targets a copy of the program's is offered under, the formats another program's targets promise,
// and a target's data as the format asked for.
#include <algorithm>

#include "desk/errors.h"
#include "desk/services/x11_clipboard_impl.h"

namespace desk::services {
namespace {

// Compares format names with only A to Z folded to lower case, so "html format" equals "HTML
// Format" while letters outside ASCII must match exactly.
bool sameName(std::u16string a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Builds the target table for one copy. Picture bytes are moved out of `content`, so the caller
// must not read them from there afterwards; `id` and `time` keep their defaults here. Each entry
// made has just one of `bytes`, `make` and `pending` set.
X11Clipboard::Impl::Offer X11Clipboard::Impl::offerOf(std::vector<ClipboardContent>& content) {
  Offer next;
  // A format's content, its bytes still being made included (`pending`: else only whole ones).
  const auto find = [&](UINT format, const char16_t* name,
                        bool pending = false) -> ClipboardContent* {
    for (ClipboardContent& c : content) {
      // Skipping an unfinished entry lets the search go on to a later finished one of the same
      // format.
      if (c.pending && !pending) continue;
      if (name != nullptr ? sameName(c.name, name) : c.format == format) return &c;
    }
    return nullptr;
  };
  const auto put = [&](const char* target, const char* type, std::string bytes) {
    next.targets[atom(target)] =
        Served{atom(type), std::make_shared<const std::string>(std::move(bytes)), nullptr, nullptr};
  };
  std::optional<std::string> text;
  if (const ClipboardContent* c = find(CF_UNICODETEXT, nullptr)) {
    text = utf8FromUnicodeBlock(c->bytes);
  } else if (const ClipboardContent* n = find(CF_TEXT, nullptr)) {
    text = textFromNarrowBlock(n->bytes);
  }
  if (text) {
    for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "TEXT"}) {
      put(target, "UTF8_STRING", *text);
    }
    // The loop typed all four targets as UTF8_STRING; these two must answer with their own names.
    // Indexing finds the entries already made, so their bytes stay.
    next.targets[atom("text/plain;charset=utf-8")].type = atom("text/plain;charset=utf-8");
    next.targets[atom("text/plain")].type = atom("text/plain");
    // STRING is Latin-1 by convention, so it needs bytes of its own.
    put("STRING", "STRING", latin1FromUtf8(*text));
  }
  if (const ClipboardContent* c = find(0, u"HTML Format")) {
    put("text/html", "text/html", htmlFromHtmlFormat(c->bytes));
  }
  // An encoded picture ("PNG") goes out as it is, once it is made.
  ClipboardContent* encoded = find(0, u"PNG", true);
  const bool png = encoded != nullptr;
  if (encoded != nullptr && encoded->pending) {
    next.targets[atom("image/png")] = Served{atom("image/png"), nullptr, nullptr, encoded->pending};
  } else if (encoded != nullptr) {
    put("image/png", "image/png", std::move(encoded->bytes));
  }
  // A PNG, finished or not, takes the image/png target, so the bitmap blocks are looked at only
  // without one.
  ClipboardContent* dib = png ? nullptr : find(CF_DIBV5, nullptr);
  const bool v5 = dib != nullptr;
  if (dib == nullptr && !png) dib = find(CF_DIB, nullptr);
  if (dib != nullptr) {
    // Shared ownership lets the stored function outlive `content` and be copied without copying
    // the picture.
    auto block = std::make_shared<const std::string>(std::move(dib->bytes));
    // A few seconds for a large picture: made only when somebody asks for it.
    next.targets[atom("image/png")] = Served{atom("image/png"), nullptr, [block, v5] {
      std::optional<RgbaImage> picture = imageFromDib(*block, v5);
      return picture ? pngFromImage(*picture) : std::string();
    }, nullptr};
  }
  if (const ClipboardContent* c = find(CF_HDROP, nullptr)) {
    const std::string uris = uriListFromDropFiles(c->bytes);
    if (!uris.empty()) put("text/uri-list", "text/uri-list", uris);
  }
  return next;
}

// Adds to `sources` without clearing it, so entries from an earlier owner stay unless the caller
// removes them.
std::vector<UINT> X11Clipboard::Impl::promise(const std::vector<Atom>& targets) {
  const auto first = [&](std::initializer_list<const char*> names) -> Atom {
    // The order of `names` decides, not the owner's: with targets STRING and UTF8_STRING, the text
    // lookup below gives UTF8_STRING.
    for (const char* name : names) {
      const Atom a = atom(name);
      if (std::find(targets.begin(), targets.end(), a) != targets.end()) return a;
    }
    // None is zero, so the `if` declarations below skip a kind with no target.
    return None;
  };
  std::vector<UINT> promised;
  if (Atom text = first({"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT",
                         "text/plain"})) {
    sources[CF_UNICODETEXT] = sources[CF_TEXT] = text;
    promised.insert(promised.end(), {CF_UNICODETEXT, CF_TEXT});
  }
  if (Atom html = first({"text/html"})) {
    const UINT format = RegisterClipboardFormatW(u"HTML Format");
    sources[format] = html;
    promised.push_back(format);
  }
  if (Atom picture = first({"image/png", "image/bmp", "image/x-bmp", "image/jpeg"})) {
    sources[CF_DIBV5] = sources[CF_DIB] = picture;
    promised.insert(promised.end(), {CF_DIBV5, CF_DIB});
  }
  if (Atom files = first({"text/uri-list"})) {
    sources[CF_HDROP] = files;
    promised.push_back(CF_HDROP);
  }
  return promised;
}

std::optional<std::string> X11Clipboard::Impl::converted(Atom target, const std::string& bytes,
                                                         UINT format, DWORD& error) {
  if (format == CF_UNICODETEXT || format == CF_TEXT) {
    const std::string text = target == atom("STRING") ? utf8FromLatin1(bytes)
                                                      : textFromNarrowBlock(bytes);
    return format == CF_TEXT ? text + '\0' : unicodeBlockFromUtf8(text);
  }
  if (format == CF_DIBV5 || format == CF_DIB) {
    // The decoded picture is kept for the other bitmap format. While `image` is set `bytes` is
    // ignored, so it must be reset before another owner's picture is converted.
    if (!image) image = imageFromFile(bytes);
    if (!image) {
      error = ERROR_INVALID_HANDLE;
      return std::nullopt;
    }
    return dibFromImage(*image, format == CF_DIBV5);
  }
  if (format == CF_HDROP) {
    std::optional<std::string> block = dropFilesFromUriList(bytes);
    if (!block) error = ERROR_INVALID_HANDLE;
    return block;
  }
  // "HTML Format"; HTML in UTF-16 (with its byte-order mark) becomes UTF-8.
  std::string html = bytes;
  // The casts matter where char is signed: 0xFF would otherwise compare as -1 and the mark would
  // never match.
  if (html.size() >= 2 && static_cast<unsigned char>(html[0]) == 0xFF &&
      static_cast<unsigned char>(html[1]) == 0xFE) {
    // The view points into `html`, which is replaced only after the converted string is complete.
    html = utf8FromUnicodeBlock(std::string_view(html).substr(2));
  }
  // Every format not handled above ends here, so callers must pass only formats that `promise` can
  // give.
  return htmlFormatFromHtml(html);
}

}  // namespace desk::services
