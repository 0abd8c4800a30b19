// A print spooler kept in memory for tests (the test controller's library, desk_testing): the
// printers and papers the printer plugin lists, and the printers, default and jobs of printing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desk/services/spooler.h"

namespace desk::test {

class FakeSpooler final : public PrintSpooler {
 public:
  // A printer as the printer list gives it, with its colour answer and papers (nullopt: asking
  // for them fails).
  struct Entry {
    PrinterRecord record;
    int colorDevice = 0;
    std::optional<std::vector<PaperRecord>> papers;
  };

  FakeSpooler();
  // The printer list (nullopt: the spooler cannot be asked); empty at first.
  void setEntries(std::optional<std::vector<Entry>> entries);
  void setDefaultPrinter(const std::string& name);

  // Printers as jobs see them (kept apart from the list above).
  void setPrinter(const PrinterState& printer);
  // The state every new job is given (Completed by default); a refusing spooler refuses all.
  void setNewJobState(JobState state);
  void refuseJobs(const std::string& error);
  void acceptJobs();
  // Moves a job on (printing finishes, the user cancels it ...).
  void setJobState(int jobId, JobState state);
  std::vector<PrintJob> jobs() const;

  std::string defaultPrinter() override;
  std::optional<std::vector<PrinterRecord>> printers() override;
  int colorDevice(const std::string& printer) override;
  std::optional<std::vector<PaperRecord>> papers(const std::string& printer) override;
  std::optional<PrinterState> printer(const std::string& name) override;
  int submit(const PrintJob& job, std::string* error) override;
  JobState jobState(const std::string& printer, int jobId) override;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared by copies
};

// Installs the spooler (null puts CUPS back).
using desk::setSpooler;

}  // namespace desk::test
