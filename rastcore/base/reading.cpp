// Reading paths that need no general image library: JPEG through libjpeg-turbo, the last steps
// of every thumbnail, and the features a format question names.
#include <algorithm>
#include <functional>
#include <sstream>

#include "rastcore/base/internal.h"

namespace rastcore {

void requestedSize(int w, int h, int reqW, int reqH, int& outW, int& outH) {
  if (reqW <= 0 && reqH <= 0) {
    outW = w;
    outH = h;
  } else if (reqW > 0 && reqH > 0) {
    outW = reqW;
    outH = reqH;
  } else if (reqW > 0) {
    outW = reqW;
    outH = std::max<int>(1, int(double(h) * reqW / w + 0.5));
  } else {
    outH = reqH;
    outW = std::max<int>(1, int(double(w) * reqH / h + 0.5));
  }
}

bool jpegFastPath(const std::string& path, int subimage, int miplevel, int channels, bool fast,
                  bool wantOrientation, std::vector<unsigned char>& file, Pixels& px,
                  int& orientation,
                  const std::function<void(int w, int h, int o, int& minW, int& minH)>& need) {
  if (subimage != 0 || miplevel != 0) return false;
  // Its first bytes tell; a whole file of another kind would be read for nothing.
  file = readFile(path, 3);
  if (!looksLikeJpeg(file.data(), file.size())) return false;
  file = readFile(path);
  if (!looksLikeJpeg(file.data(), file.size())) return false;
  orientation = wantOrientation ? jpegOrientation(file) : 1;
  int w = 0, h = 0;
  if (!jpegSize(file, w, h)) return false;  // the general path reports what is wrong
  int minW = 0, minH = 0;
  need(w, h, orientation, minW, minH);
  // Pixels are read to be shown: a file that ends early shows what it holds.
  return decodeJpeg(file, minW, minH, channels, fast, px, CutJpeg::show);
}

unsigned char* handOutThumbnail(Pixels px, int outW, int outH, int32_t option, int32_t* length,
                                int32_t* width, int32_t* height) {
  const bool png = option & 0x2, readBack = option & 0x10;
  px = resize(std::move(px), outW, outH);
  std::vector<unsigned char> bytes = png ? encodePng(px, readBack) : encodeJpeg(px, 85);
  int32_t n = checkedLength(int64_t(bytes.size()));
  unsigned char* buf = handOut(bytes.data(), bytes.size());
  *length = n;
  if (width) *width = outW;
  if (height) *height = outH;
  return buf;
}

std::vector<std::string> featureNames(const char* features) {
  std::vector<std::string> names;
  std::stringstream list(features ? features : "");
  for (std::string item; std::getline(list, item, ',');) {
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (!item.empty()) names.push_back(item);
  }
  if (names.empty()) names.assign(std::begin(kFormatFeatures), std::end(kFormatFeatures));
  return names;
}

}  // namespace rastcore
