/*
 * Talks to the CUPS server to look up printers, send PDF files as print jobs and read back how a
 * job is doing, and holds the spooler object shared by the process. printJobSpooler() hands out
 * the object in slot(), making the CUPS one on first use unless setPrintJobSpooler() has put
 * another there. Both work under slotMutex(), but calls on the spooler itself run outside that
 * lock. The id returned by submit() is what jobState() later searches for.
 */
#include "desk/services/print_spooler.h"

#include <cmath>
#include <map>
#include <mutex>

#include <cups/cups.h>

namespace desk {

namespace {

class CupsSpooler final : public PrintJobSpooler {
 public:
  std::optional<PrinterState> printer(const std::string& name) override {
    if (name.empty()) return std::nullopt;
    cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, name.c_str(), nullptr);
    if (dest == nullptr) return std::nullopt;
    PrinterState s;
    s.name = dest->name;
    const char* state = cupsGetOption("printer-state", dest->num_options, dest->options);
    // CUPS gives the state as the text of its IPP number: "4" is processing and "5" is stopped.
    // Other values, or none, leave the default of PrinterState in place.
    if (state && std::string(state) == "5") {
      s.state = PrinterState::Kind::Stopped;
    } else if (state && std::string(state) == "4") {
      s.state = PrinterState::Kind::Processing;
    }
    const char* accepting =
        cupsGetOption("printer-is-accepting-jobs", dest->num_options, dest->options);
    // A printer that does not report this option counts as accepting.
    s.accepting = accepting == nullptr || std::string(accepting) == "true";
    cupsFreeDests(1, dest);
    return s;
  }

  std::string defaultPrinter() override {
    cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr);
    if (dest == nullptr) return {};
    // Copied before the destination is freed, since the name belongs to it.
    std::string name = dest->name;
    cupsFreeDests(1, dest);
    return name;
  }

  int submit(const PrintJob& job, std::string* error) override {
    cups_option_t* options = nullptr;
    int count = 0;
    const std::string copies = std::to_string(job.copies < 1 ? 1 : job.copies);
    count = cupsAddOption("copies", copies.c_str(), count, &options);
    if (job.colorMode == 1) count = cupsAddOption("print-color-mode", "color", count, &options);
    if (job.colorMode == 2)
      count = cupsAddOption("print-color-mode", "monochrome", count, &options);
    // Both sides must be positive, otherwise no media is requested. 210 by 297 asks for
    // "Custom.210x297mm".
    if (job.paperWidthMm > 0 && job.paperHeightMm > 0) {
      const std::string media = customMediaName(job.paperWidthMm, job.paperHeightMm);
      count = cupsAddOption("media", media.c_str(), count, &options);
    }
    if (job.landscape) count = cupsAddOption("orientation-requested", "4", count, &options);
    const int id = cupsPrintFile2(CUPS_HTTP_DEFAULT, job.printer.c_str(), job.pdfPath.c_str(),
                                  job.title.empty() ? "document" : job.title.c_str(), count,
                                  options);
    cupsFreeOptions(count, options);
    // CUPS returns 0 for a refused job; the reason is written only if the caller passed a string
    // for it.
    if (id <= 0 && error) *error = cupsLastErrorString() ? cupsLastErrorString() : "refused";
    return id > 0 ? id : 0;
  }

  JobState jobState(const std::string& printer, int jobId) override {
    cups_job_t* jobs = nullptr;
    // Asks for the jobs of all users, finished ones included, so a completed job is still found.
    // An error gives a count below 1, and the result stays Unknown.
    const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, printer.c_str(), 0, CUPS_WHICHJOBS_ALL);
    JobState result = JobState::Unknown;
    for (int i = 0; i < n; ++i) {
      if (jobs[i].id != jobId) continue;
      switch (jobs[i].state) {
        case IPP_JSTATE_PENDING: result = JobState::Pending; break;
        case IPP_JSTATE_HELD: result = JobState::Held; break;
        case IPP_JSTATE_PROCESSING: result = JobState::Processing; break;
        case IPP_JSTATE_STOPPED: result = JobState::Stopped; break;
        case IPP_JSTATE_CANCELED: result = JobState::Cancelled; break;
        case IPP_JSTATE_ABORTED: result = JobState::Aborted; break;
        case IPP_JSTATE_COMPLETED: result = JobState::Completed; break;
      }
    }
    if (n > 0) cupsFreeJobs(n, jobs);
    return result;
  }
};

std::mutex& slotMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<PrintJobSpooler>& slot() {
  static std::shared_ptr<PrintJobSpooler> s;
  return s;
}

}  // namespace

std::string customMediaName(double widthMm, double heightMm) {
  auto mm = [](double v) { return std::to_string(static_cast<long long>(std::trunc(v))); };
  return "Custom." + mm(widthMm) + "x" + mm(heightMm) + "mm";
}

std::shared_ptr<PrintJobSpooler> makeCupsJobSpooler() { return std::make_shared<CupsSpooler>(); }

std::shared_ptr<PrintJobSpooler> printJobSpooler() {
  std::lock_guard<std::mutex> lock(slotMutex());
  // Tested and filled under the lock, so two first callers cannot make two spoolers.
  if (!slot()) slot() = makeCupsJobSpooler();
  return slot();
}

void setPrintJobSpooler(std::shared_ptr<PrintJobSpooler> spooler) {
  std::lock_guard<std::mutex> lock(slotMutex());
  slot() = std::move(spooler);
}

}  // namespace desk
