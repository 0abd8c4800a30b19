/*
 * Prepares text for drawing: one function removes the "&" marks, the other splits text into lines
 * and wraps them at blanks by measured width. Neither calls the other or keeps state, so the
 * caller decides whether the marks are gone before widths are measured.
 */
#include "desk/window/text_layout.h"

#include "desk/window/gdi.h"

namespace desk::detail {

// "&Save && Exit" becomes "Save & Exit"; a lone "&" at the end is dropped.
std::u16string stripPrefixes(std::u16string_view text) {
  std::u16string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'&') {
      if (i + 1 < text.size() && text[i + 1] == u'&') {
        out.push_back(u'&');
        ++i;
      }
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<std::u16string> layoutLines(gfx::TextMeasurer& m, const gfx::Font& font,
                                        std::u16string_view text, UINT format, double width) {
  std::vector<std::u16string> paragraphs;
  if (format & DT_SINGLELINE) {
    std::u16string one;
    for (char16_t c : text) one.push_back(c == u'\r' || c == u'\n' ? u' ' : c);
    paragraphs.push_back(one);
  } else {
    std::u16string current;
    for (size_t i = 0; i < text.size(); ++i) {
      // Skips the first half of a "\r\n" pair so that it ends one line, not two.
      if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') continue;
      if (text[i] == u'\n' || text[i] == u'\r') {
        paragraphs.push_back(current);
        current.clear();
      } else {
        current.push_back(text[i]);
      }
    }
    // Pushed even when empty: empty text gives one empty line, and "a\n" gives "a" and an empty
    // one.
    paragraphs.push_back(current);
  }
  if (!(format & DT_WORDBREAK) || (format & DT_SINGLELINE)) return paragraphs;
  std::vector<std::u16string> lines;
  for (const std::u16string& p : paragraphs) {
    // Words with the blanks that follow them.
    std::vector<std::u16string> words;
    size_t i = 0;
    while (i < p.size()) {
      size_t j = i;
      while (j < p.size() && p[j] != u' ') ++j;
      while (j < p.size() && p[j] == u' ') ++j;
      words.push_back(p.substr(i, j - i));
      i = j;
    }
    if (words.empty()) {
      lines.emplace_back();
      continue;
    }
    std::u16string line;
    for (const std::u16string& w : words) {
      std::u16string candidate = line + w;
      std::u16string trimmed = candidate;
      while (!trimmed.empty() && trimmed.back() == u' ') trimmed.pop_back();
      // Trailing blanks are not measured. At 10 per character and a width of 50, "aa bb cc" breaks
      // into "aa bb" and "cc". A word too wide by itself is not split, as an empty line takes it
      // whatever its width.
      if (!line.empty() && m.measure(font, trimmed).width > width) {
        while (!line.empty() && line.back() == u' ') line.pop_back();
        lines.push_back(line);
        line = w;
      } else {
        line = candidate;
      }
    }
    while (!line.empty() && line.back() == u' ') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

}  // namespace desk::detail
