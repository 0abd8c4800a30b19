/*
 * Keeps printers, submitted jobs and job states in memory and serves them through the spooler
 * interface. The setters arrange what the overrides will report: submit() checks the printer table
 * and any refusal, records the job and gives it the current starting state, which jobState() then
 * reads back by id. Everything lives in one shared state under one mutex, so a test may change it
 * while another thread prints.
 */
#include "desk/testing/test_print_spooler.h"

#include <map>
#include <mutex>

namespace desk::test {

struct FakeJobSpooler::State {
  std::mutex mutex;
  std::map<std::string, PrinterState> printers;
  std::string defaultName;
  JobState newState = JobState::Completed;
  std::optional<std::string> refusal;
  std::vector<PrintJob> jobs;
  // Keyed by the ids submit() returns.
  std::map<int, JobState> states;
};

FakeJobSpooler::FakeJobSpooler() : state_(std::make_shared<State>()) {}

void FakeJobSpooler::setPrinter(const PrinterState& p) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->printers[p.name] = p;
}
// Jobs already sent to the printer stay recorded, and the default name is left alone even if it
// names this printer.
void FakeJobSpooler::removePrinter(const std::string& name) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->printers.erase(name);
}
void FakeJobSpooler::setDefaultPrinter(const std::string& name) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->defaultName = name;
}
void FakeJobSpooler::setNewJobState(JobState s) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->newState = s;
}
void FakeJobSpooler::refuseJobs(const std::string& error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->refusal = error;
}
void FakeJobSpooler::acceptJobs() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->refusal.reset();
}
// The id isn't checked. A state set before the job exists is overwritten when submit() hands out
// that id.
void FakeJobSpooler::setJobState(int jobId, JobState s) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->states[jobId] = s;
}
std::vector<PrintJob> FakeJobSpooler::jobs() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->jobs;
}
std::optional<PrinterState> FakeJobSpooler::printer(const std::string& name) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->printers.find(name);
  if (it == state_->printers.end()) return std::nullopt;
  return it->second;
}
std::string FakeJobSpooler::defaultPrinter() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->defaultName;
}
int FakeJobSpooler::submit(const PrintJob& job, std::string* error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->printers.find(job.printer);
  // A refusal applies to every printer, and its text wins over the general one.
  if (state_->refusal || it == state_->printers.end() || !it->second.accepting) {
    if (error) *error = state_->refusal.value_or("printer not accepting jobs");
    return 0;
  }
  state_->jobs.push_back(job);
  // The id is the job's position counted from 1, which leaves 0 to mean failure: the third
  // accepted job gets 3, and refused ones use up no number. Ids stay unique because jobs are never
  // removed.
  const int id = static_cast<int>(state_->jobs.size());
  state_->states[id] = state_->newState;
  return id;
}
JobState FakeJobSpooler::jobState(const std::string&, int jobId) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->states.find(jobId);
  // Ids run across all printers, so the printer name isn't needed.
  return it == state_->states.end() ? JobState::Unknown : it->second;
}

}  // namespace desk::test
