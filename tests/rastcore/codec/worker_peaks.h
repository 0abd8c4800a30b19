// The peak memory of a call of the codec library, wherever it ran: in this process (the front's
// own roads, and the pixels handed back) and in the library's worker processes.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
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

// The file the library notes each call's worker's peak in (RASTCORE_WORKER_PEAKS): a worker
// serves one call and ends as it answers, so its peak is taken by the library as it answers.
inline const std::string& workerPeaksFile() {
  static const std::string file = [] {
    const char* set = getenv("RASTCORE_WORKER_PEAKS");
    if (set && *set) return std::string(set);
    const char* tmp = getenv("TMPDIR");
    std::string f = std::string(tmp && *tmp ? tmp : "/tmp") + "/rastcore-worker-peaks-" +
                    std::to_string(getpid());
    setenv("RASTCORE_WORKER_PEAKS", f.c_str(), 1);
    return f;
  }();
  return file;
}

// Started over at construction; kb() is the peak since, above what the process held then (-1
// where the kernel does not let a peak be started over), with the peaks of the workers of the
// calls made since.
class PeakSince {
 public:
  PeakSince() {
    std::ifstream peaks(workerPeaksFile());
    std::string all((std::istreambuf_iterator<char>(peaks)), std::istreambuf_iterator<char>());
    from_ = all.size();
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    if (!clear) ok_ = false;
    rss_ = processStatusKb("self", "VmRSS");
  }
  long kb() const {
    if (!ok_) return -1;
    const long hwm = processStatusKb("self", "VmHWM");
    long sum = hwm > rss_ ? hwm - rss_ : 0;
    std::ifstream peaks(workerPeaksFile());
    std::string all((std::istreambuf_iterator<char>(peaks)), std::istreambuf_iterator<char>());
    std::istringstream since(all.substr(std::min(from_, all.size())));
    for (long kb; since >> kb;) sum += kb;
    return sum;
  }

 private:
  bool ok_ = true;
  size_t from_ = 0;
  long rss_ = 0;
};

}  // namespace rctest
