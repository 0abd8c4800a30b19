// What the editor's and the conversions' browser tests share: pictures made and read back through
// the codec library, ImageMagick's result of the same operations, the save and folder choosers
// answered in turn, and the page's keys.
#pragma once

#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desk/testing/test_services.h"
#include "src/codec-library.h"

namespace pel::test {

inline nlohmann::json pictureInfo(const std::string& path) {
  auto& codec = zrk::CodecLibrary::instance();
  int32_t length = 0;
  char* text = codec.getImageInfo(path.c_str(), &length, 0, 0);
  if (text == nullptr) return nlohmann::json();
  nlohmann::json info = nlohmann::json::parse(std::string(text, static_cast<size_t>(length)));
  codec.freeResource(text);
  return info;
}

// The picture as shown (orientation applied), RGBA; empty when it cannot be read.
inline std::vector<unsigned char> pictureRgba(const std::string& path) {
  auto& codec = zrk::CodecLibrary::instance();
  int32_t length = 0;
  unsigned char* rgba = codec.readImageRgba(path.c_str(), &length, 0, 0, 0, 0, true);
  if (rgba == nullptr) return {};
  std::vector<unsigned char> out(rgba, rgba + length);
  codec.freeResource(rgba);
  return out;
}

// A w by h RGB picture: smooth, with four coloured corners told apart (`pattern` 0), or noisy
// like a photo's detail (`pattern` 1).
inline void makeTestPicture(const std::string& path, int w, int h, int pattern, const char* config = "{}") {
  std::vector<unsigned char> pixels(static_cast<size_t>(w) * h * 3);
  uint32_t seed = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &pixels[(static_cast<size_t>(y) * w + x) * 3];
      if (pattern == 0) {
        p[0] = static_cast<unsigned char>(255 * x / std::max(1, w - 1));
        p[1] = static_cast<unsigned char>(255 * y / std::max(1, h - 1));
        p[2] = static_cast<unsigned char>(x < w / 3 && y < h / 3 ? 230 : 40);
      } else {
        seed = seed * 1103515245 + 12345;
        const int noise = static_cast<int>((seed >> 16) % 64);
        p[0] = static_cast<unsigned char>((x * 3 + noise) & 255);
        p[1] = static_cast<unsigned char>((y * 5 + noise * 2) & 255);
        p[2] = static_cast<unsigned char>(((x ^ y) + noise) & 255);
      }
    }
  }
  const std::string spec = nlohmann::json{{"width", w}, {"height", h}, {"nchannels", 3}, {"format", "uint8"}}.dump();
  auto& codec = zrk::CodecLibrary::instance();
  ASSERT_TRUE(codec.outputImage(path.c_str(), spec.c_str(), pixels.data(), static_cast<int32_t>(pixels.size()), config))
      << codec.getLastError();
}

// ImageMagick's convert with these arguments between the two files; true when it succeeded.
inline bool imageMagick(const std::string& in, const std::string& arguments, const std::string& out) {
  auto quote = [](const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  const std::string command = "/usr/bin/convert " + quote(in) + " " + arguments + " " + quote(out);
  const int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The peak signal-to-noise ratio of two pictures of one size, in dB (0 when the sizes differ).
inline double psnr(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    sum += d * d;
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(a.size())));
}

inline std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The sum of the JPEG's first quantisation table (larger: coarser, a lower quality); -1 without one.
inline long jpegFirstTableSum(const std::string& path) {
  const std::string bytes = fileBytes(path);
  const size_t at = bytes.find("\xFF\xDB");
  if (at == std::string::npos || at + 5 + 64 > bytes.size()) return -1;
  const bool wide = (static_cast<uint8_t>(bytes[at + 4]) >> 4) != 0;
  long sum = 0;
  for (size_t i = 0; i < 64; ++i) {
    sum += wide ? (static_cast<uint8_t>(bytes[at + 5 + 2 * i]) << 8 | static_cast<uint8_t>(bytes[at + 6 + 2 * i]))
                : static_cast<uint8_t>(bytes[at + 5 + i]);
  }
  return sum;
}

// The save and folder choosers answered in turn: each answer a path (empty: cancelled).
struct ChooserAnswers {
  std::mutex mutex;
  std::deque<std::string> files, folders;
  std::vector<desk::FileDialogRecord> asked;

  void install() {
    desk::test::setFileDialogScript([this](const desk::FileDialogRecord& record) {
      std::lock_guard lock(mutex);
      asked.push_back(record);
      desk::test::FileDialogAnswer answer;
      if (!files.empty() && !files.front().empty()) {
        answer.kind = desk::test::FileDialogAnswer::Kind::Choose;
        answer.paths = {files.front()};
      }
      if (!files.empty()) files.pop_front();
      return answer;
    });
    desk::test::setFolderBrowserScript([this](desk::HWND) {
      std::lock_guard lock(mutex);
      desk::test::FolderAnswer answer;
      if (!folders.empty()) {
        answer.choose = !folders.front().empty();
        answer.path = folders.front();
        folders.pop_front();
      }
      return answer;
    });
  }
  void chooseFile(const std::string& path) {
    std::lock_guard lock(mutex);
    files.push_back(path);
  }
  void chooseFolder(const std::string& path) {
    std::lock_guard lock(mutex);
    folders.push_back(path);
  }
  static void uninstall() {
    desk::test::setFileDialogScript(nullptr);
    desk::test::setFolderBrowserScript(nullptr);
  }
};

// A script that presses a key on the page as a person would ("z" with Control, ...).
inline std::string pressKey(const std::string& key, bool control, bool shift = false) {
  return "document.dispatchEvent(new KeyboardEvent('keydown', {key: " + nlohmann::json(key).dump() +
         ", ctrlKey: " + (control ? "true" : "false") + ", shiftKey: " + (shift ? "true" : "false") +
         ", bubbles: true})); 1";
}

}  // namespace pel::test
