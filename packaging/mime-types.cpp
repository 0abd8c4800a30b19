// pelmora-mimetypes: the picture types the desktop may hand the program, for its desktop entry.
//
//   pelmora-mimetypes MIME-DATA LEFT-OUT TEMPLATE DESKTOP-OUT LIST-OUT
//
// Every image type of the program's MIME table (MIME-DATA, tools/mime/mime-types.data) whose
// extension the codec library reads is one, unless LEFT-OUT names it (one type a line, "#"
// starts a comment); the types come out sorted, once each. DESKTOP-OUT is
// TEMPLATE with "@MIME_TYPES@" replaced by them ("image/bmp;image/gif;...;"); LIST-OUT has one
// line a type: the type, then every extension of the table that names it and the library reads.
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "rastcore/rastcore_api.h"

namespace {

bool readsExtension(const std::string& extension) {
  // The library answers for the extension alone: the file need not exist.
  const std::string probe = "probe." + extension;
  char* answer = c_check_format_supports(probe.c_str(), "", true);
  if (answer == nullptr) return false;
  c_free_resource(answer);
  return true;
}

bool readText(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream all;
  all << in.rdbuf();
  text = all.str();
  return true;
}

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: pelmora-mimetypes MIME-DATA LEFT-OUT TEMPLATE DESKTOP-OUT LIST-OUT\n");
    return 2;
  }
  const char* const templatePath = argv[3];
  const char* const desktopPath = argv[4];
  const char* const listPath = argv[5];
  std::string data, leftOutText, desktop;
  if (!readText(argv[1], data) || !readText(argv[2], leftOutText) || !readText(templatePath, desktop)) {
    std::fprintf(stderr, "pelmora-mimetypes: cannot read %s, %s or %s\n", argv[1], argv[2], templatePath);
    return 1;
  }
  std::set<std::string> leftOut;
  std::istringstream leftOutLines(leftOutText);
  for (std::string line; std::getline(leftOutLines, line);) {
    std::istringstream columns(line.substr(0, line.find('#')));
    std::string type;
    if (columns >> type) leftOut.insert(type);
  }

  // type -> the extensions the library reads for it, in the table's order.
  std::map<std::string, std::string> types;
  std::map<std::string, bool> answered;
  std::istringstream lines(data);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream columns(line);
    std::string extension, type;
    if (!(columns >> extension >> type) || extension[0] == '#' || extension[0] == '*') continue;
    if (type.rfind("image/", 0) != 0 || leftOut.count(type)) continue;
    auto known = answered.find(extension);
    if (known == answered.end()) known = answered.emplace(extension, readsExtension(extension)).first;
    if (!known->second) continue;
    std::string& list = types[type];
    if ((" " + list + " ").find(" " + extension + " ") == std::string::npos)
      list += (list.empty() ? "" : " ") + extension;
  }
  if (types.empty()) {
    std::fprintf(stderr, "pelmora-mimetypes: the codec library reads none of the table's image types\n");
    return 1;
  }

  std::string joined, listed;
  for (const auto& [type, extensions] : types) {
    joined += type + ";";
    listed += type + " " + extensions + "\n";
  }
  const std::string marker = "@MIME_TYPES@";
  const size_t at = desktop.find(marker);
  if (at == std::string::npos) {
    std::fprintf(stderr, "pelmora-mimetypes: %s has no %s\n", templatePath, marker.c_str());
    return 1;
  }
  desktop.replace(at, marker.size(), joined);
  if (!writeText(desktopPath, desktop) || !writeText(listPath, listed)) {
    std::fprintf(stderr, "pelmora-mimetypes: cannot write %s or %s\n", desktopPath, listPath);
    return 1;
  }
  return 0;
}
