// The Tesseract recognizer is a module of its own beside the program (libpelmora-tesseract.so):
// Tesseract, Leptonica and the few dozen libraries under them load with the first text
// recognition, not with every start. makeTesseractRecognizer (ocr-engine.h) loads it.
#pragma once

#include "src/plugins/ocr/ocr-engine.h"

namespace zrk::ocr {

inline constexpr const char* kTesseractModule = "libpelmora-tesseract.so";
inline constexpr const char* kTesseractEntry = "pelmora_tesseract_recognizer";

}  // namespace zrk::ocr

// The module's one entry: a recognizer over a data folder ("" : $TESSDATA_PREFIX, else the
// package's), made with `new`; null when none can be made.
extern "C" __attribute__((visibility("default"))) zrk::ocr::Recognizer* pelmora_tesseract_recognizer(
    const char* dataFolder) noexcept;
