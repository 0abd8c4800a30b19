// What a program started for a page holds: its standard streams as its road gives them (ours, or
// the pipes of the road), and nothing else of the program's, not even descriptors that a library
// left without close-on-exec. The program started is a helper that writes its own descriptors
// into a file (descriptor_listing.cpp).
#include "zrkwebview/http-plugins/shell/shell-plugin.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_webview.h"
#include "support/plugin_reply.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// What a road gives a standard stream: the program's own, or a pipe of its own.
enum class Given { ours, pipe };

std::string linkOf(const std::string& path) {
  char target[4096];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// The helper's listing, once its file is there (an empty map after 20 s).
std::map<int, std::string> listingAt(const std::string& path) {
  std::map<int, std::string> fds;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!stdfs::exists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t blank = line.find(' ');
    if (blank != std::string::npos) fds[std::atoi(line.c_str())] = line.substr(blank + 1);
  }
  return fds;
}

TEST(ShellDescriptors, AStartedProgramHoldsOnlyWhatItsRoadGivesIt) {
  char pattern[] = "/tmp/pel-shell-fds-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  // What a library may leave open without close-on-exec: a file, a pipe, a socket, one of them
  // far up.
  const int file = ::open((root + "/left open").c_str(), O_WRONLY | O_CREAT, 0600);
  int pipeEnds[2] = {-1, -1};
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const int far = ::fcntl(file, F_DUPFD, 900);
  for (int fd : {file, pipeEnds[0], pipeEnds[1], socket, far}) {
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }

  zrk::plugin::ShellPlugin plugin;
  auto webview = std::make_shared<pel::test::FakeWebview>();
  const std::string helper = PEL_DESCRIPTOR_LISTING;
  struct Road {
    const char* name;
    const char* command;
    json payload;  // the listing's path is added: as the argument, or as the path opened
    std::array<Given, 3> streams;
  };
  const Road roads[] = {
      // A program opened for the person (the launcher's road, as for xdg-open).
      {"open with", "open", json{{"with", helper}}, {Given::ours, Given::ours, Given::ours}},
      {"execute", "execute", json{{"program", helper}, {"handler", 1}}, {Given::ours, Given::pipe, Given::pipe}},
      {"execute detached", "execute", json{{"program", helper}, {"options", {{"detach", true}}}},
       {Given::ours, Given::ours, Given::ours}},
      {"spawn", "spawn", json{{"program", helper}, {"onEvent", "__channel__:2"}},
       {Given::pipe, Given::pipe, Given::pipe}},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const std::string listing = root + "/" + road.name;
    json payload = road.payload;
    if (std::string(road.command) == "open") {
      payload["path"] = listing;
    } else {
      payload["args"] = json::array({listing});
    }
    const pel::test::PluginReply reply = pel::test::replyOf(std::dynamic_pointer_cast<http::HttpResponse>(
        plugin.invoke(road.command, webview.get(), nullptr, nullptr, payload)));
    ASSERT_EQ(reply.status, 200) << reply.message;
    const std::map<int, std::string> fds = listingAt(listing);
    ASSERT_FALSE(fds.empty()) << "the helper wrote no listing";
    std::map<int, std::string> expected;
    for (int fd = 0; fd < 3; ++fd) {
      const std::string ours = linkOf("/proc/self/fd/" + std::to_string(fd));
      if (road.streams[fd] == Given::pipe) {
        ASSERT_TRUE(fds.count(fd)) << fd;
        EXPECT_EQ(fds.at(fd).rfind("pipe:", 0), 0u) << fd << " " << fds.at(fd);
        EXPECT_NE(fds.at(fd), ours) << fd;
        expected[fd] = fds.at(fd);
      } else if (!ours.empty()) {
        expected[fd] = ours;
      }
    }
    EXPECT_EQ(fds, expected);
  }
  for (int fd : {file, pipeEnds[0], pipeEnds[1], socket, far}) ::close(fd);
  std::error_code ignored;
  stdfs::remove_all(root, ignored);
}

}  // namespace
