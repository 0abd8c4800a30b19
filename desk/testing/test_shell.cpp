// The shell's fakes: a launcher that records what it was asked to start and starts nothing, and a
// trash mover whose next move can be made to fail.
#include <cerrno>
#include <memory>
#include <cstdio>
#include <mutex>
#include <utility>

#include "desk/services/shell.h"
#include "desk/testing/test_services.h"

namespace desk::test {
namespace {

class RecordingLauncher final : public Launcher {
 public:
  DWORD launch(const LaunchRequest& request) override {
    std::lock_guard<std::mutex> lock(mutex);
    requests.push_back(request);
    return failure;
  }
  std::mutex mutex;
  std::vector<LaunchRequest> requests;
  DWORD failure = ERROR_SUCCESS;
};

std::shared_ptr<RecordingLauncher>& recorderSlot() {
  static auto* slot = new std::shared_ptr<RecordingLauncher>();
  return *slot;
}

// Renames as the program does, except that a move given a failure fails with it once.
class FailingTrashMover final : public TrashMover {
 public:
  int move(const std::string& from, const std::string& to) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (nextFailure != 0) return std::exchange(nextFailure, 0);
    }
    return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  std::mutex mutex;
  int nextFailure = 0;
};

}  // namespace

void recordLaunches() {
  auto recorder = std::make_shared<RecordingLauncher>();
  recorderSlot() = recorder;
  setLauncher(recorder);
}

std::vector<LaunchRequest> launches() {
  auto recorder = recorderSlot();
  if (!recorder) return {};
  std::lock_guard<std::mutex> lock(recorder->mutex);
  return recorder->requests;
}

void failLaunches(DWORD code) {
  auto recorder = recorderSlot();
  if (!recorder) return;
  std::lock_guard<std::mutex> lock(recorder->mutex);
  recorder->failure = code;
}

void failNextTrashMove(int errorNumber) {
  static auto* mover = new std::shared_ptr<FailingTrashMover>(std::make_shared<FailingTrashMover>());
  if (currentTrashMover() != *mover) setTrashMover(*mover);
  std::lock_guard<std::mutex> lock((*mover)->mutex);
  (*mover)->nextFailure = errorNumber;
}

}  // namespace desk::test
