/*
 * Loads the Tesseract module from the executable's folder on the first call, then has its entry
 * function make a new recognizer for each call.
 */
#include "src/plugins/ocr/tesseract-module.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "zrkwebview/app/app-paths.h"

namespace zrk::ocr {

std::shared_ptr<Recognizer> makeTesseractRecognizer(const std::string& dataFolder) {
  using Entry = Recognizer* (*)(const char*) noexcept;
  static std::once_flag loading;
  static Entry entry = nullptr;
  static std::string why;
  // A failed dlopen or dlsym still returns normally and so uses up the flag: later calls don't
  // retry, they throw with the same `why`.
  std::call_once(loading, [] {
    const std::string path = zrk::executableDirectory() + "/" + kTesseractModule;
    // Kept for the process's life: the recognizers it makes run its code.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      const char* error = ::dlerror();
      why = error ? error : path;
      return;
    }
    entry = reinterpret_cast<Entry>(::dlsym(module, kTesseractEntry));
    if (!entry) why = path + " has no recognizer";
  });
  if (!entry) throw RecognizerError(kFail, "Text recognition is not available: " + why);
  // The entry is noexcept, so failure arrives as null.
  Recognizer* made = entry(dataFolder.c_str());
  if (!made) throw RecognizerError(kFail, "Text recognition could not start");
  return std::shared_ptr<Recognizer>(made);
}

}  // namespace zrk::ocr
