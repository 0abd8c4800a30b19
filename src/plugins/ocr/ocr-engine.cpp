/*
 * Turns pixels or an encoded picture into lines of text with boxes, through a replaceable
 * recognizer shared by the process. Both recognizeText forms go through recognizeWith, which
 * resolves and loads the language on another thread while the bitmap is made, then recognizes and
 * hands the raw result to shapeLines. Failures on that road leave as std::runtime_error.
 */
#include "src/plugins/ocr/ocr-engine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>
#include <limits>
#include <mutex>
#include <system_error>

#include "vesk/log.h"

namespace zrk {
namespace ocr {
namespace {

// Guards the pointer only, not the recognizer's own work: calls on it run outside this lock and
// may overlap.
std::mutex g_recognizerMutex;
std::shared_ptr<Recognizer> g_recognizer;

}  // namespace

std::shared_ptr<Recognizer> recognizer() {
  std::lock_guard<std::mutex> lock(g_recognizerMutex);
  // Made on first use and under the lock, so two first callers cannot make two. If making it
  // throws, the pointer stays null and the next call tries again.
  if (!g_recognizer) g_recognizer = makeTesseractRecognizer();
  return g_recognizer;
}

// A recognition under way keeps the old recognizer alive through its own shared_ptr. Null as the
// replacement makes the next recognizer() call build the Tesseract one; the returned pointer is
// null if none had been made yet.
std::shared_ptr<Recognizer> setRecognizer(std::shared_ptr<Recognizer> replacement) {
  std::lock_guard<std::mutex> lock(g_recognizerMutex);
  std::shared_ptr<Recognizer> previous = std::move(g_recognizer);
  g_recognizer = std::move(replacement);
  return previous;
}

bool isSupported() {
  try {
    // Asking may create the recognizer. Any failure counts as not supported, so callers need no
    // try of their own.
    return !recognizer()->availableLanguages().empty();
  } catch (...) {
    return false;
  }
}

bool supportsAutoLanguage() { return false; }

std::vector<Language> supportedLanguages() {
  try {
    return recognizer()->availableLanguages();
  } catch (const RecognizerError& e) {
    // Only the message is kept here, without the code that guarded puts in front.
    throw std::runtime_error(e.what());
  }
}

std::vector<RecognizedLine> shapeLines(const RawResult& raw, int32_t bitmapWidth,
                                       int32_t bitmapHeight) {
  const double cx = double(bitmapWidth) * 0.5;
  const double cy = double(bitmapHeight) * 0.5;
  const bool turn = raw.textAngle.has_value() && !(*raw.textAngle == 0.0);
  const double a = turn ? *raw.textAngle * M_PI / 180.0 : 0.0;
  // Turns a point about the bitmap's centre. In a 100 x 50 bitmap the centre is (50, 25); at 90
  // degrees the point (60, 25) has dx 10 and dy 0 and lands on (50, 35).
  auto rotate = [&](float& x, float& y) {
    const double dx = double(x) - cx;
    const double dy = double(y) - cy;
    const double nx = std::cos(a) * dx - std::sin(a) * dy + cx;
    const double ny = std::cos(a) * dy + std::sin(a) * dx + cy;
    x = float(nx);
    y = float(ny);
  };
  if (raw.textAngle) ZRK_LOG_INFO("[OCR] angle: %.2f", *raw.textAngle);

  std::vector<RecognizedLine> lines;
  lines.reserve(raw.lines.size());
  for (const RawLine& rawLine : raw.lines) {
    ZRK_LOG_INFO("[LINE] Recognized text: %s", rawLine.text.c_str());
    RecognizedLine line;
    line.confidence = 1.0;
    line.text = rawLine.text;
    RecognizedLine::Point start, end;
    // The minimum starts at the largest float so that the first word replaces it. Words at (10,
    // 20) of 30 x 12 and (50, 18) of 40 x 14 give the corners (10, 18) and (90, 32), a box of 80 x
    // 14.
    float minX = std::numeric_limits<float>::max(), minY = std::numeric_limits<float>::max();
    float maxX = 0, maxY = 0;
    for (const WordBox& w : rawLine.words) {
      ZRK_LOG_INFO("[WORD] %s @(%.2f, %.2f, %.2f, %.2f)", w.text.c_str(), double(w.x),
                   double(w.y), double(w.width), double(w.height));
      minX = std::min(minX, w.x);
      minY = std::min(minY, w.y);
      maxX = std::max(maxX, w.x + w.width);
      maxY = std::max(maxY, w.y + w.height);
    }
    if (rawLine.words.empty()) {
      // A line without words has no box: an empty one at the origin rather than the running
      // extremes (which would give a box of minus the largest float).
      minX = minY = maxX = maxY = 0;
    } else {
      // The anchors keep the slant that the box loses: the first word's top left and the last
      // word's top right, (10, 20) and (90, 18) in that example. They rely on the words being in
      // reading order.
      const WordBox& first = rawLine.words.front();
      const WordBox& last = rawLine.words.back();
      start = {first.x, first.y};
      end = {last.x + last.width, last.y};
    }
    if (turn) {
      rotate(start.x, start.y);
      rotate(end.x, end.y);
      if (!rawLine.words.empty()) {
        rotate(minX, minY);
        rotate(maxX, maxY);
      }
    }
    line.x = minX;
    line.y = minY;
    line.width = maxX - minX;
    line.height = maxY - minY;
    line.anchors = {start, end};
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string resolveLanguage(Recognizer& engine, const std::vector<std::string>& languages) {
  std::string tag;
  if (!languages.empty()) {
    // Only the first requested language counts; later ones are not tried. The profile's first
    // stands in when none was requested.
    tag = languages.front();
  } else {
    const std::vector<std::string> profile = engine.profileLanguages();
    if (!profile.empty()) tag = profile.front();
  }
  // Outside a try, unlike the calls in the loop below: an error here ends the search, and only an
  // empty answer leads to the fallback.
  std::string language = engine.languageFor(tag);
  if (language.empty()) {
    ZRK_LOG_WARN("Failed to create OCR engine for language, try default language");
    // With "xx" requested and a profile of "de", "en", the order is xx, de, en, and the first that
    // gives a language wins. A candidate that throws counts as having none.
    for (const std::string& candidate : engine.profileLanguages()) {
      try {
        language = engine.languageFor(candidate);
      } catch (const RecognizerError&) {
        language.clear();
      }
      if (!language.empty()) break;
    }
  }
  if (language.empty()) throw std::runtime_error("No OCR engine available");
  return language;
}

std::vector<RecognizedLine> recognizeBitmap(Recognizer& engine, const Bitmap& bitmap,
                                            const std::vector<std::string>& languages,
                                            const CancelCheck& cancelled) {
  // The language is resolved on the calling thread, and errors pass through as they are, since
  // guarded is not used here.
  const RawResult raw = engine.recognize(bitmap, resolveLanguage(engine, languages), cancelled);
  return shapeLines(raw, bitmap.width(), bitmap.height());
}

}  // namespace ocr

namespace {

template <typename F>
std::vector<RecognizedLine> guarded(F&& work) {
  try {
    return work();
  } catch (const ocr::RecognizerError& e) {
    // Stands ahead of the general catch so that the code is not lost: code 5 with "no model"
    // becomes "[5] no model".
    throw std::runtime_error("[" + std::to_string(e.code()) + "] " + e.what());
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  } catch (...) {
    throw std::runtime_error("Error in recognizeText");
  }
}

// The recognition of the bitmap makeBitmap makes. A first call spends about as long loading the
// language's model as reading and decoding a page, so the model loads on a thread of its own
// meanwhile. A failure to make the bitmap is still the one reported first.
template <typename MakeBitmap>
std::vector<RecognizedLine> recognizeWith(const std::vector<std::string>& languages,
                                          const ocr::CancelCheck& cancelled,
                                          MakeBitmap&& makeBitmap) {
  return guarded([&] {
    std::shared_ptr<ocr::Recognizer> engine = ocr::recognizer();
    // Captures by reference, so neither the engine nor the languages may go while it runs.
    auto prepare = [&engine, &languages] {
      std::string language = ocr::resolveLanguage(*engine, languages);
      engine->prepare(language);
      return language;
    };
    std::future<std::string> language;
    try {
      // The launch policy is named because the default one may put the work off until get(), and
      // nothing would then load meanwhile.
      language = std::async(std::launch::async, prepare);
    } catch (const std::system_error&) {
      language = std::async(std::launch::deferred, prepare);  // no thread to be had: in turn
    }
    // Declared after the engine, the future is destroyed first: an early return waits for it.
    std::unique_ptr<ocr::Bitmap> bitmap = makeBitmap(*engine);
    // get() waits for the model and rethrows what prepare threw; a deferred prepare runs here, on
    // this thread. The recognizer's cancel check comes into play only from this call on, not
    // during the loading.
    const ocr::RawResult raw = engine->recognize(*bitmap, language.get(), cancelled);
    return ocr::shapeLines(raw, bitmap->width(), bitmap->height());
  });
}

}  // namespace

std::vector<RecognizedLine> recognizeText(const std::vector<uint8_t>& rgba, int32_t width,
                                          int32_t height,
                                          const std::vector<std::string>& languages,
                                          const ocr::CancelCheck& cancelled) {
  return recognizeWith(languages, cancelled, [&](ocr::Recognizer& engine) {
    return engine.bitmapFromPixels(rgba.data(), rgba.size(), width, height);
  });
}

std::vector<RecognizedLine> recognizeText(const std::function<std::string()>& readEncoded,
                                          const std::vector<std::string>& languages,
                                          const ocr::CancelCheck& cancelled) {
  return recognizeWith(languages, cancelled, [&](ocr::Recognizer& engine) {
    // Read on the calling thread while the model loads. The bytes are freed when this lambda
    // returns, before the recognition, so the bitmap must not point into them.
    const std::string encoded = readEncoded();
    return engine.bitmapFromEncoded(reinterpret_cast<const uint8_t*>(encoded.data()),
                                    encoded.size());
  });
}

}  // namespace zrk
