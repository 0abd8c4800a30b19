// The user's profile languages from the locale's variables: the program's OCR engine and the
// Tesseract module (tesseract-module.h) both read them.
#include <algorithm>
#include <cstdlib>

#include "src/plugins/ocr/ocr-engine.h"

namespace zrk::ocr {
namespace {

// "de_DE.UTF-8@euro" -> "de-DE"; "" for the C and POSIX locales and for nothing.
std::string tagFromLocale(std::string text) {
  const size_t cut = text.find_first_of(".@");
  if (cut != std::string::npos) text.resize(cut);
  if (text.empty() || text == "C" || text == "POSIX") return std::string();
  std::replace(text.begin(), text.end(), '_', '-');
  return text;
}

}  // namespace

std::vector<std::string> profileLanguagesFromEnvironment(
    const std::function<const char*(const char*)>& getenvFn) {
  auto get = [&](const char* name) -> std::string {
    const char* value = getenvFn ? getenvFn(name) : std::getenv(name);
    return value ? std::string(value) : std::string();
  };
  std::vector<std::string> tags;
  auto add = [&](const std::string& tag) {
    if (!tag.empty() && std::find(tags.begin(), tags.end(), tag) == tags.end()) {
      tags.push_back(tag);
    }
  };
  // $LANGUAGE is a list and only counts when the locale is not C (as gettext reads it).
  const char* localeVars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::string locale;
  for (const char* name : localeVars) {
    locale = get(name);
    if (!locale.empty()) break;
  }
  const std::string localeTag = tagFromLocale(locale);
  if (!localeTag.empty()) {
    const std::string list = get("LANGUAGE");
    size_t start = 0;
    while (start <= list.size()) {
      const size_t end = std::min(list.find(':', start), list.size());
      add(tagFromLocale(list.substr(start, end - start)));
      start = end + 1;
    }
    add(localeTag);
  }
  if (tags.empty()) tags.push_back("en");
  return tags;
}

}  // namespace zrk::ocr
