// Writes the table of formats the codec library's front answers from (front.cpp): for every
// extension and format name OpenImageIO knows, what the rest of the library (the library file
// given) answers when asked whether it reads and writes such files. Run at build time:
//   rastcore_formats_table <librastcore-oiio.so> <out.inc>
#include <OpenImageIO/imageio.h>
#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "rastcore/base/internal.h"
#include "rastcore/rastcore_api.h"

namespace {

// The extensions and format names, lower case ("format:ext,ext;format:ext...").
std::set<std::string> keys() {
  std::set<std::string> out;
  std::stringstream formats(OIIO::get_string_attribute("extension_list"));
  for (std::string item; std::getline(formats, item, ';');) {
    const size_t colon = item.find(':');
    std::string names = item.substr(0, colon) + "," + (colon == std::string::npos ? "" : item.substr(colon + 1));
    std::stringstream list(names);
    for (std::string name; std::getline(list, name, ',');) {
      for (char& c : name) c = char(tolower((unsigned char)c));
      if (!name.empty()) out.insert(name);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <librastcore-oiio.so> <out.inc>\n", argv[0]);
    return 2;
  }
  void* rest = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!rest) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  auto supports = reinterpret_cast<decltype(&c_check_format_supports)>(dlsym(rest, "c_check_format_supports"));
  auto release = reinterpret_cast<decltype(&c_free_resource)>(dlsym(rest, "c_free_resource"));
  if (!supports || !release) {
    fprintf(stderr, "%s lacks the exports asked for\n", argv[1]);
    return 1;
  }
  std::ostringstream out;
  out << "// Made at build time by rastcore_formats_table (formats_table.cpp): do not edit.\n";
  for (const bool reading : {true, false}) {
    out << "constexpr FormatRow " << (reading ? "kReadableFormats" : "kWritableFormats") << "[] = {\n";
    for (const std::string& key : keys()) {
      char* text = supports(("/x." + key).c_str(), "", reading);
      if (!text) continue;
      const nlohmann::json j = nlohmann::json::parse(text);
      release(text);
      unsigned bits = 0;
      for (size_t i = 0; i < std::size(rastcore::kFormatFeatures); ++i)
        if (j.value(rastcore::kFormatFeatures[i], false)) bits |= 1u << i;
      out << "    {" << nlohmann::json(key).dump() << ", " << j.at("format").dump() << ", " << bits
          << "},\n";
    }
    out << "};\n";
  }
  std::ofstream file(argv[2]);
  file << out.str();
  return file.good() ? 0 : 1;
}
