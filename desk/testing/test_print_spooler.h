// A print spooler kept in memory for tests (the test controller's library, desk_testing).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desk/services/print_spooler.h"

namespace desk::test {

// A spooler kept in memory: printers as set, jobs recorded and given the state a test sets.
class FakeJobSpooler final : public PrintJobSpooler {
 public:
  FakeJobSpooler();
  void setPrinter(const PrinterState& printer);
  void removePrinter(const std::string& name);
  void setDefaultPrinter(const std::string& name);
  // The state every new job is given (Completed by default); a refusing spooler refuses all.
  void setNewJobState(JobState state);
  void refuseJobs(const std::string& error);
  void acceptJobs();
  // Moves a job on (printing finishes, the user cancels it ...).
  void setJobState(int jobId, JobState state);
  std::vector<PrintJob> jobs() const;

  std::optional<PrinterState> printer(const std::string& name) override;
  std::string defaultPrinter() override;
  int submit(const PrintJob& job, std::string* error) override;
  JobState jobState(const std::string& printer, int jobId) override;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared by copies
};

// Installs the spooler (null puts CUPS back).
using desk::setPrintJobSpooler;

}  // namespace desk::test
