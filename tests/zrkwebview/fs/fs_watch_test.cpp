// Folder watchers on real changes, and the watch commands. Events arrive on the watchers'
// threads: every wait has a 2 s deadline, and an event that must not come is checked behind one
// that must (one watcher reports in order).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "fs_test_support.h"
#include "zrkwebview/http-plugins/fs/fs-watch.h"

namespace {

using namespace fstest;
using namespace std::chrono_literals;

// In these tests kind 1 follows a creation and the new name of a rename, 2 a removal and the old
// name of a rename, and 4 a write of content. Both fields must match for two events to be equal.
struct Event {
  int kind;
  std::string path;
  bool operator==(const Event& other) const { return kind == other.kind && path == other.path; }
};

// Collects events on the watchers' threads while the test thread waits or counts, so events_ is
// touched only with mutex_ held.
class Sink {
 public:
  void operator()(const std::string& name, const json& payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(name, "zrk://directory-changed");
    EXPECT_EQ(payload.size(), 2u);
    events_.push_back({payload["event"].get<int>(), payload["path"].get<std::string>()});
    changed_.notify_all();
  }
  // Waits until the event has come `times` times.
  bool waitFor(const Event& event, size_t times = 1) {
    // The predicate is tested before the first sleep, so an event that came before this call still
    // counts. After 2 s without enough matches the result is false.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 2s, [&] { return count(event) >= times; });
  }
  size_t countOf(const Event& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    return count(event);
  }
  size_t total() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
  }

 private:
  // Takes no lock itself: its callers already hold mutex_, and locking the same std::mutex again
  // from one thread is undefined.
  size_t count(const Event& event) const {
    return static_cast<size_t>(std::count(events_.begin(), events_.end(), event));
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

class FsWatch : public TempFolder {
 protected:
  // The base comes first because it creates root. The callback holds its own shared_ptr, so the
  // Sink lives as long as the callback does, even if the fixture lets go of it.
  void SetUp() override {
    TempFolder::SetUp();
    sink = std::make_shared<Sink>();
    zrk::plugin::setDirectoryEventSink(
        [sink = sink](const std::string& name, const json& payload) { (*sink)(name, payload); });
  }
  // The order matters: watchers stop first, then the callback goes, then the folder. Deleting the
  // folder under live watchers would set off removal events for the whole tree.
  void TearDown() override {
    EXPECT_EQ(call("unwatch_all", json::object()).body, "true");
    zrk::plugin::setDirectoryEventSink(nullptr);
    TempFolder::TearDown();
  }
  // Returns the reply body, which is the new watcher's id and can be passed to "unwatch".
  std::string watch(const std::string& path, const json& options = json::object()) {
    const Reply reply = call("watch", {{"path", path}, {"options", options}});
    EXPECT_EQ(reply.status, 200) << reply.text;
    EXPECT_EQ(reply.mime, "text/plain");
    return reply.body;
  }

  std::shared_ptr<Sink> sink;
};

// Writing one byte to a new file must give both a creation and a content event, and a rename must
// show as a removal of the old path and a creation of the new one.
TEST_F(FsWatch, ChangesInsideTheFolder) {
  watch(root);
  writeAll(at("f"), "x");
  EXPECT_TRUE(sink->waitFor({1, at("f")}));
  EXPECT_TRUE(sink->waitFor({4, at("f")}));
  stdfs::rename(at("f"), at("g"));
  EXPECT_TRUE(sink->waitFor({2, at("f")}));
  EXPECT_TRUE(sink->waitFor({1, at("g")}));
  stdfs::create_directory(at("d"));
  EXPECT_TRUE(sink->waitFor({1, at("d")}));
  stdfs::remove(at("g"));
  EXPECT_TRUE(sink->waitFor({2, at("g")}));
}

TEST_F(FsWatch, TheMaskChoosesTheKinds) {
  writeAll(at("old"), "x");
  watch(root, {{"events", 1}});
  // The removal comes before the creation, so by the time {1, new} has arrived a removal event
  // would already be in the sink.
  stdfs::remove(at("old"));
  writeAll(at("new"), "x");
  EXPECT_TRUE(sink->waitFor({1, at("new")}));
  EXPECT_EQ(sink->countOf({2, at("old")}), 0u);
  EXPECT_EQ(sink->countOf({4, at("new")}), 0u);
  call("unwatch_all", json::object());
  watch(root, {{"events", 0}});  // 0 means all three
  stdfs::remove(at("new"));
  EXPECT_TRUE(sink->waitFor({2, at("new")}));
}

TEST_F(FsWatch, DepthOverTwoHundredFolders) {
  // Makes 20 outer folders with 9 inner ones each: 20 + 180 = 200 folders below root.
  for (int i = 0; i < 20; ++i) {
    for (int j = 0; j < 9; ++j) {
      stdfs::create_directories(at("l" + std::to_string(i) + "/m" + std::to_string(j)));
    }
  }
  // Depth 1 takes in the 20 outer folders but not the 180 inner ones. The write to "deep" goes
  // first, so the event for "near" marks the point by which it would have been reported.
  watch(root, {{"depth", 1}});
  writeAll(at("l3/m4/deep"), "x");
  writeAll(at("l3/near"), "x");
  EXPECT_TRUE(sink->waitFor({1, at("l3/near")}));
  EXPECT_EQ(sink->countOf({1, at("l3/m4/deep")}), 0u);
  json listed = json::parse(call("watched_directories", json::object()).body);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["paths"].size(), 20u);
  call("unwatch_all", json::object());

  // Depth -1 sets no limit, so all 200 subfolders are listed. The root itself is not in "paths";
  // it would make 201.
  watch(root, {{"depth", -1}});
  listed = json::parse(call("watched_directories", json::object()).body);
  EXPECT_EQ(listed[0]["paths"].size(), 200u);
  writeAll(at("l19/m8/deepest"), "x");
  writeAll(at("l0/top"), "x");
  EXPECT_TRUE(sink->waitFor({1, at("l19/m8/deepest")}));
  EXPECT_TRUE(sink->waitFor({1, at("l0/top")}));
  // A folder made after the watch is not watched.
  stdfs::create_directory(at("late"));
  EXPECT_TRUE(sink->waitFor({1, at("late")}));
  EXPECT_EQ(call("is_watched", {{"path", at("late")}}).body, R"({"subwatch":false,"watched":false})");
}

TEST_F(FsWatch, TwoWatchesReportEachChangeTwice) {
  // Watching the same path again does not reuse the first watcher: it gets its own id, and one new
  // file arrives as two equal events.
  const std::string first = watch(root);
  const std::string second = watch(root);
  EXPECT_NE(first, second);
  EXPECT_EQ(first.rfind("pw_", 0), 0u);
  writeAll(at("f"), "");
  EXPECT_TRUE(sink->waitFor({1, at("f")}, 2));
  // Unwatching by path alone removes both watchers, which the "null" list after it proves.
  EXPECT_EQ(call("unwatch", {{"path", root}}).body, "true");
  EXPECT_EQ(call("watched_directories", json::object()).body, "null");
}

TEST_F(FsWatch, UnwatchWhileEventsArrive) {
  watch(root, {{"depth", 1}});
  stdfs::create_directory(at("d"));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The names repeat after 50 files, so f0 is rewritten at 0, 50, 100 and so on, and events keep
    // coming until stop is set.
    for (int i = 0; !stop; ++i) writeAll(at("f" + std::to_string(i % 50)), "data");
  });
  EXPECT_TRUE(sink->waitFor({4, at("f0")}));
  EXPECT_EQ(call("unwatch_all", json::object()).body, "true");
  // Counted after unwatch_all has returned and while the writer still runs. An equal total 50 ms
  // later shows that the call leaves no event behind that could still be delivered.
  const size_t after = sink->total();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sink->total(), after);  // nothing once the watcher is gone
  // Must be set before join, because the writer's loop has no other end.
  stop = true;
  writer.join();
}

TEST_F(FsWatch, NoSinkMeansNothingEmitted) {
  // Removes the callback set by the fixture. Watching must still succeed without one, and the Sink
  // object stays alive so its total can be read.
  zrk::plugin::setDirectoryEventSink(nullptr);
  watch(root);
  writeAll(at("f"), "x");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sink->total(), 0u);
}

TEST_F(FsWatch, Commands) {
  EXPECT_EQ(call("watched_directories", json::object()).body, "null");
  EXPECT_EQ(call("watch", json::object()).text, "Path not specified.");
  EXPECT_EQ(call("watch", {{"path", at("missing")}}).text, "File not found (" + at("missing") + ")");
  writeAll(at("file"), "");
  EXPECT_EQ(call("watch", {{"path", at("file")}}).text,
            "Invalid argument (not a directory: " + at("file") + ")");
  stdfs::create_directories(at("w/a/x"));
  stdfs::create_directories(at("w/b"));
  stdfs::create_directories(at("z/c"));
  // The trailing slash is dropped when the watcher is stored: the list shows the path without it.
  const std::string id = watch(at("w") + "/", {{"depth", 1}});
  watch(at("z"));
  const json listed = json::parse(call("watched_directories", json::object()).body);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["path"], at("w"));
  const std::vector<std::string> paths = listed[0]["paths"];
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()),
            (std::set<std::string>{at("w/a"), at("w/b")}));
  // Without a depth option no subfolder is watched, and "paths" is then an empty array, not null.
  EXPECT_EQ(listed[1]["paths"], json::array());

  // Paths are compared as text, so a trailing slash or another case does not match. "w/a" is a
  // subfolder taken in by depth 1, "w/a/x" lies one level too deep, and "z/c" belongs to a watch
  // without depth.
  struct Case {
    std::string path;
    const char* answer;
  } cases[] = {
      {at("w"), R"({"subwatch":false,"watched":true})"},
      {at("w") + "/", R"({"subwatch":false,"watched":false})"},
      {at("w/a"), R"({"subwatch":true,"watched":true})"},
      {at("w/a/x"), R"({"subwatch":false,"watched":false})"},
      {at("z/c"), R"({"subwatch":false,"watched":false})"},
      {at("W"), R"({"subwatch":false,"watched":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("is_watched", {{"path", c.path}}).body, c.answer) << c.path;
  EXPECT_EQ(call("is_watched", json::object()).text, "Path not specified.");

  // Path and another folder's id: nothing at the top, then the children by path.
  EXPECT_EQ(call("unwatch", {{"path", at("w")}, {"id", "pw_other"}}).body, "false");
  // Takes just this subfolder out of the watcher: "w/b" stays watched, and the watcher can still
  // be removed by its id below.
  EXPECT_EQ(call("unwatch", {{"path", at("w/a")}, {"id", "pw_other"}}).body, "true");
  EXPECT_EQ(call("is_watched", {{"path", at("w/a")}}).body, R"({"subwatch":false,"watched":false})");
  EXPECT_EQ(call("is_watched", {{"path", at("w/b")}}).body, R"({"subwatch":true,"watched":true})");
  // An id removes the whole watcher with its remaining subfolders, so the same id finds nothing
  // the second time.
  EXPECT_EQ(call("unwatch", {{"id", id}}).body, "true");
  EXPECT_EQ(call("unwatch", {{"id", id}}).body, "false");
  EXPECT_EQ(call("unwatch", json::object()).text, "Path or id not specified.");
  EXPECT_EQ(json::parse(call("watched_directories", json::object()).body).size(), 1u);
  EXPECT_EQ(call("unwatch_all", json::object()).body, "true");
  // Succeeds with no watcher left as well, which the fixture's TearDown relies on.
  EXPECT_EQ(call("unwatch_all", json::object()).body, "true");
  EXPECT_EQ(call("watched_directories", json::object()).body, "null");
}

}  // namespace
