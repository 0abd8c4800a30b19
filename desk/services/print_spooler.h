// The spooler under the job side's former names, for the webview's printing until it names
// desk/services/spooler.h itself: a PrintJobSpooler only hands every call on to the one spooler
// in use (desk::PrintSpooler, desk/services/spooler.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desk/services/spooler.h"

namespace desk {

class PrintJobSpooler final : public PrintSpooler {
 public:
  explicit PrintJobSpooler(std::shared_ptr<PrintSpooler> spooler) : spooler_(std::move(spooler)) {}
  std::string defaultPrinter() override { return spooler_->defaultPrinter(); }
  std::optional<std::vector<PrinterRecord>> printers() override { return spooler_->printers(); }
  int colorDevice(const std::string& printer) override { return spooler_->colorDevice(printer); }
  std::optional<std::vector<PaperRecord>> papers(const std::string& printer) override {
    return spooler_->papers(printer);
  }
  std::optional<PrinterState> printer(const std::string& name) override {
    return spooler_->printer(name);
  }
  int submit(const PrintJob& job, std::string* error) override {
    return spooler_->submit(job, error);
  }
  JobState jobState(const std::string& printer, int jobId) override {
    return spooler_->jobState(printer, jobId);
  }

 private:
  std::shared_ptr<PrintSpooler> spooler_;
};

// The spooler in use (desk::currentSpooler()).
inline std::shared_ptr<PrintJobSpooler> printJobSpooler() {
  return std::make_shared<PrintJobSpooler>(currentSpooler());
}

}  // namespace desk
