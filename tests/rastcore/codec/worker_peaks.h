// The peak memory of a call of the codec library, wherever it ran: in this process (the front's
// own roads, and the pixels handed back) and in the library's worker processes.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace rctest {

// A line of /proc/<process>/status ("VmRSS", "VmHWM") in KB, or -1.
inline long processStatusKb(const std::string& process, const char* name) {
  std::ifstream status("/proc/" + process + "/status");
  const std::string key = std::string(name) + ":";
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, key.size(), key) == 0) return atol(line.c_str() + key.size());
  return -1;
}

// The codec library's workers: the children of its spawner, this process's child of that name.
inline std::vector<std::string> codecWorkers() {
  std::vector<std::string> all;
  const std::string self = std::to_string(getpid());
  std::ifstream children("/proc/self/task/" + self + "/children");
  for (std::string spawner; children >> spawner;) {
    std::ifstream comm("/proc/" + spawner + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("pelmora-codec", 0) != 0) continue;
    std::ifstream theirs("/proc/" + spawner + "/task/" + spawner + "/children");
    for (std::string w; theirs >> w;) all.push_back(w);
  }
  return all;
}

// Started over at construction; kb() is the peak since, above what each process held then (-1
// where the kernel does not let a peak be started over). A worker started meanwhile is not
// counted: warm the library first, so that the call finds one waiting.
class PeakSince {
 public:
  PeakSince() {
    for (const std::string& p : processes()) {
      std::ofstream clear("/proc/" + p + "/clear_refs");
      clear << "5";
      clear.close();
      if (!clear) ok_ = false;
      start_.emplace_back(p, processStatusKb(p, "VmRSS"));
    }
  }
  long kb() const {
    if (!ok_) return -1;
    long sum = 0;
    for (const auto& [p, rss] : start_) {
      const long hwm = processStatusKb(p, "VmHWM");
      if (hwm > rss) sum += hwm - rss;
    }
    return sum;
  }

 private:
  static std::vector<std::string> processes() {
    std::vector<std::string> all = codecWorkers();
    all.insert(all.begin(), "self");
    return all;
  }
  bool ok_ = true;
  std::vector<std::pair<std::string, long>> start_;
};

}  // namespace rctest
