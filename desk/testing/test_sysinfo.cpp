// The system facts' fake: each fact a test set replaces the process's own, the others come from
// the Linux implementation.
#include <memory>
#include <mutex>

#include "desk/services/sysinfo.h"
#include "desk/testing/test_services.h"

namespace desk::test {
namespace {

class FakeSystemFacts final : public SystemFacts {
 public:
  std::optional<std::string> modulePath() override {
    std::lock_guard<std::mutex> lock(mutex);
    // The failure is tested first, so it hides a path set earlier; that path comes back into use
    // when the failure is switched off.
    if (moduleFails) return std::nullopt;
    if (exePath) return *exePath;
    return real->modulePath();
  }
  std::vector<std::string> arguments() override {
    std::lock_guard<std::mutex> lock(mutex);
    return args ? *args : real->arguments();
  }
  std::optional<VersionBlock> versionBlock() override {
    std::lock_guard<std::mutex> lock(mutex);
    // The flag is needed because version is itself optional: a set flag with no version says there
    // is no version block, while a clear flag asks the real facts.
    return versionReplaced ? version : real->versionBlock();
  }
  bool versionReadable() override {
    std::lock_guard<std::mutex> lock(mutex);
    return !versionReadFails;
  }
  // Does not ask the real facts: until setOsVersion is called, the answer is OsVersion's defaults.
  OsVersion osVersion() override {
    std::lock_guard<std::mutex> lock(mutex);
    return os;
  }

  std::mutex mutex;
  std::shared_ptr<SystemFacts> real = makeLinuxSystemFacts();
  std::optional<std::string> exePath;
  bool moduleFails = false;
  std::optional<std::vector<std::string>> args;
  bool versionReplaced = false;
  std::optional<VersionBlock> version;
  bool versionReadFails = false;
  OsVersion os;
};

// The fake, installed by the first control that needs it.
FakeSystemFacts& fake() {
  // The pointer is never freed, so the fake outlives static destruction at exit.
  static auto* f = new std::shared_ptr<FakeSystemFacts>(std::make_shared<FakeSystemFacts>());
  if (currentSystemFacts() != *f) setSystemFacts(*f);
  return **f;
}

}  // namespace

void setExecutablePath(const std::string& path) {
  FakeSystemFacts& f = fake();
  std::lock_guard<std::mutex> lock(f.mutex);
  // An empty path takes the replacement away instead of being reported as the path.
  if (path.empty()) {
    f.exePath.reset();
  } else {
    f.exePath = path;
  }
}

void failModuleFileName(bool fail) {
  FakeSystemFacts& f = fake();
  std::lock_guard<std::mutex> lock(f.mutex);
  f.moduleFails = fail;
}

void setCommandLineArguments(std::optional<std::vector<std::string>> arguments) {
  FakeSystemFacts& f = fake();
  std::lock_guard<std::mutex> lock(f.mutex);
  // nullopt brings the process's own arguments back, while an empty vector is an answer in its own
  // right.
  f.args = std::move(arguments);
}

void setVersionBlock(std::optional<VersionBlock> block) {
  FakeSystemFacts& f = fake();
  std::lock_guard<std::mutex> lock(f.mutex);
  f.versionReplaced = true;
  f.version = std::move(block);
}

void failVersionRead(bool fail) {
  FakeSystemFacts& f = fake();
  std::lock_guard<std::mutex> lock(f.mutex);
  f.versionReadFails = fail;
}

void setOsVersion(DWORD major, DWORD minor, DWORD build) {
  FakeSystemFacts& f = fake();
  std::lock_guard<std::mutex> lock(f.mutex);
  f.os = OsVersion{major, minor, build};
}

// Clears the fields as well as uninstalling, because the next control installs the same fake
// object again and it would bring the old answers with it.
void resetSystemFacts() {
  FakeSystemFacts& f = fake();
  {
    // The block ends the lock before setSystemFacts is called.
    std::lock_guard<std::mutex> lock(f.mutex);
    f.exePath.reset();
    f.moduleFails = false;
    f.args.reset();
    f.versionReplaced = false;
    f.version.reset();
    f.versionReadFails = false;
    f.os = OsVersion{};
  }
  setSystemFacts(nullptr);
}

}  // namespace desk::test
