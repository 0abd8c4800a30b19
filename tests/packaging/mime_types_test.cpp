// The picture types the desktop entry offers the program for: every one opens through the codec
// library, from a fixture of that type, and the common ones are among them.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rastcore/rastcore_api.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The list the entry was made from: type -> the extensions the library reads for it.
std::map<std::string, std::vector<std::string>> listedTypes() {
  std::map<std::string, std::vector<std::string>> types;
  std::ifstream in(PEL_MIME_LIST);
  for (std::string line; std::getline(in, line);) {
    std::istringstream columns(line);
    std::string type, extension;
    columns >> type;
    while (columns >> extension) types[type].push_back(extension);
  }
  return types;
}

std::string mimeTypeLine() {
  std::ifstream in(PEL_DESKTOP_ENTRY);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("MimeType=", 0) == 0) return line.substr(9);
  }
  return {};
}

std::string takeText(char* text) {
  std::string out = text ? text : "";
  if (text) c_free_resource(text);
  return out;
}

// The format the library reads for files named with `extension`.
std::string formatOfExtension(const std::string& extension) {
  const std::string answer = takeText(c_check_format_supports(("x." + extension).c_str(), "", true));
  return answer.empty() ? std::string() : json::parse(answer).value("format", "");
}

// The committed fixture of that type ("fixtures/x-tga.tga" for image/x-tga), or one the library
// writes with that extension: an 8 x 8 picture.
fs::path fixtureFor(const std::string& type, const std::string& extension, const fs::path& scratch) {
  const fs::path committed = fs::path(PEL_FIXTURES) / (type.substr(type.find('/') + 1) + "." + extension);
  if (fs::exists(committed)) return committed;
  std::vector<unsigned char> pixels(8 * 8 * 3);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 7);
  const fs::path made = scratch / ("sample." + extension);
  const bool written = c_output_image(made.c_str(), R"({"width":8,"height":8,"nchannels":3,"format":"uint8"})",
                                      pixels.data(), static_cast<int32_t>(pixels.size()), "{}");
  return written ? made : fs::path();
}

TEST(DesktopEntryTypes, TheCommonPictureTypesAreListed) {
  const auto types = listedTypes();
  for (const char* type : {"image/jpeg", "image/png", "image/webp", "image/tiff", "image/gif", "image/bmp"})
    EXPECT_TRUE(types.count(type)) << type;
  // The entry lists exactly these, each once.
  std::string joined;
  for (const auto& [type, extensions] : types) joined += type + ";";
  EXPECT_EQ(mimeTypeLine(), joined);
}

// A fixture for one of the type's extensions opens through the library, which tells its format by
// the content: the format the extension names.
void opensThroughTheLibrary(const std::string& type, const std::vector<std::string>& extensions,
                            const fs::path& scratch) {
  ASSERT_FALSE(extensions.empty());
  fs::path fixture;
  std::string extension;
  for (const std::string& e : extensions) {
    fixture = fixtureFor(type, e, scratch);
    extension = e;
    if (!fixture.empty()) break;
  }
  ASSERT_FALSE(fixture.empty()) << "no fixture of this type, and the library writes none";
  int32_t length = 0;
  char* info = c_get_image_info(fixture.c_str(), &length, 0, 0);
  ASSERT_NE(info, nullptr) << fixture << ": " << c_get_lasterror();
  const json parsed = json::parse(std::string(info, static_cast<size_t>(length)));
  c_free_resource(info);
  EXPECT_EQ(parsed.value("format", ""), formatOfExtension(extension)) << fixture;
  EXPECT_GT(parsed.value("width", 0), 0);
  unsigned char* pixels = c_read_image_rgba(fixture.c_str(), &length, 0, 0, 0, 0, true);
  ASSERT_NE(pixels, nullptr) << fixture << ": " << c_get_lasterror();
  EXPECT_EQ(length, parsed.value("orientedWidth", 0) * parsed.value("orientedHeight", 0) * 4) << fixture;
  c_free_resource(pixels);
}

TEST(DesktopEntryTypes, EveryListedTypeOpensThroughTheCodecLibrary) {
  const auto types = listedTypes();
  ASSERT_FALSE(types.empty());
  const fs::path scratch = fs::temp_directory_path() / ("pel-mime-types-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  for (const auto& [type, extensions] : types) {
    SCOPED_TRACE(type);
    opensThroughTheLibrary(type, extensions, scratch);
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
}

}  // namespace
