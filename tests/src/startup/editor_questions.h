// What the editor's question tests share: pictures of one colour, the program's question boxes
// answered by the test (as Enter answers them, or with a button), and a wait on a condition.
#pragma once

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desk/services/system_dialogs.h"
#include "desk/testing/test_services.h"
#include "desk/window/dialog.h"
#include "desk/window/message.h"
#include "desk/window/window.h"
#include "src/codec-library.h"
#include "vesk/strings.h"
#include "zrkwebview/dialogs/modal-dialogs.h"

namespace pel::test::questions {

using namespace std::chrono_literals;

// kEnter answers as Enter does: the box's default button.
constexpr int kOk = 1, kCancel = 2, kEnter = -1;

// A 60 x 40 picture of one colour (grey by default).
inline void makePicture(const std::string& path, std::vector<unsigned char> rgb = {90, 90, 90}) {
  const int w = 60, h = 40;
  std::vector<unsigned char> pixels(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = rgb[i % 3];
  const std::string spec = R"({"width":60,"height":40,"nchannels":3,"format":"uint8"})";
  auto& codec = zrk::CodecLibrary::instance();
  ASSERT_TRUE(codec.outputImage(path.c_str(), spec.c_str(), pixels.data(),
                                static_cast<int32_t>(pixels.size()), "{}"))
      << codec.getLastError();
}

inline std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The question boxes shown, and the answer the next one gets.
struct Questions {
  std::mutex mutex;
  std::vector<std::string> texts;
  std::atomic<int> answer{kCancel};
  size_t count() {
    std::lock_guard lock(mutex);
    return texts.size();
  }
  std::string last() {
    std::lock_guard lock(mutex);
    return texts.empty() ? std::string() : texts.back();
  }
  // The program's question boxes are answered here from now on.
  void install() {
    desk::test::setDialogScript([this](desk::HWND d) {
      char16_t buffer[1024] = {};
      desk::GetDlgItemTextW(d, zrk::kMessageId, buffer, 1024);
      {
        std::lock_guard lock(mutex);
        texts.push_back(zrk::toUtf8(Vesk::WString(buffer, std::char_traits<char16_t>::length(buffer))));
      }
      int id = answer.load();
      if (id == kEnter) id = static_cast<int>(desk::LOWORD(static_cast<uintptr_t>(desk::SendMessage(d, desk::DM_GETDEFID, 0, 0))));
      desk::PostMessage(d, desk::WM_COMMAND, static_cast<desk::WPARAM>(id), 0);
    });
  }
};

inline bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

}  // namespace pel::test::questions
