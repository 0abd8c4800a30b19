/*
 * Plays a print spooler out of one State record: a test's setters fill it, and the spooler calls
 * read it back. The printer list with its colours and papers comes from entries, while printer()
 * and submit() look in the separate printers map, so a printer meant for both has to be set in
 * both. submit() files an accepted job with a starting state, which jobState() reports and
 * setJobState() changes. Each of these calls holds the State's mutex for its whole body.
 */
#include "desk/testing/test_spooler.h"

#include <map>
#include <mutex>

namespace desk::test {

struct FakeSpooler::State {
  std::mutex mutex;
  std::optional<std::vector<Entry>> entries = std::vector<Entry>{};
  std::map<std::string, PrinterState> printers;
  std::string defaultName;
  JobState newState = JobState::Completed;
  std::optional<std::string> refusal;
  std::vector<PrintJob> jobs;
  std::map<int, JobState> states;

  // The caller must hold mutex. The pointer leads into entries and is good only until setEntries
  // replaces them. The first entry of that name wins; null means no such name or no list.
  const Entry* entry(const std::string& name) const {
    if (!entries) return nullptr;
    for (const Entry& e : *entries) {
      if (e.record.name == name) return &e;
    }
    return nullptr;
  }
};

FakeSpooler::FakeSpooler() : state_(std::make_shared<State>()) {}

void FakeSpooler::setEntries(std::optional<std::vector<Entry>> entries) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->entries = std::move(entries);
}
void FakeSpooler::setDefaultPrinter(const std::string& name) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->defaultName = name;
}
void FakeSpooler::setPrinter(const PrinterState& p) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->printers[p.name] = p;
}
void FakeSpooler::setNewJobState(JobState s) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->newState = s;
}
void FakeSpooler::refuseJobs(const std::string& error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // An empty error still refuses, because submit() tests whether refusal is set and not its text.
  state_->refusal = error;
}
void FakeSpooler::acceptJobs() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->refusal.reset();
}
void FakeSpooler::setJobState(int jobId, JobState s) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->states[jobId] = s;
}
std::vector<PrintJob> FakeSpooler::jobs() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->jobs;
}

std::string FakeSpooler::defaultPrinter() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->defaultName;
}
std::optional<std::vector<PrinterRecord>> FakeSpooler::printers() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->entries) return std::nullopt;
  std::vector<PrinterRecord> out;
  for (const Entry& e : *state_->entries) out.push_back(e.record);
  return out;
}
int FakeSpooler::colorDevice(const std::string& printer) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const Entry* e = state_->entry(printer);
  // -1 answers both for an unknown printer and for a list that cannot be asked.
  return e ? e->colorDevice : -1;
}
std::optional<std::vector<PaperRecord>> FakeSpooler::papers(const std::string& printer) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const Entry* e = state_->entry(printer);
  return e ? e->papers : std::nullopt;
}
std::optional<PrinterState> FakeSpooler::printer(const std::string& name) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->printers.find(name);
  if (it == state_->printers.end()) return std::nullopt;
  return it->second;
}
int FakeSpooler::submit(const PrintJob& job, std::string* error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->printers.find(job.printer);
  // A refusal wins over the printer's own condition and gives the error text; without one, an
  // unknown printer and one not accepting share the fixed text. No job is recorded in either case.
  if (state_->refusal || it == state_->printers.end() || !it->second.accepting) {
    if (error) *error = state_->refusal.value_or("printer not accepting jobs");
    return 0;
  }
  state_->jobs.push_back(job);
  // Jobs are only added, so the size after adding is a fresh id: the first job gets 1, the second
  // 2, and 0 stays free to mean failure.
  const int id = static_cast<int>(state_->jobs.size());
  state_->states[id] = state_->newState;
  return id;
}
JobState FakeSpooler::jobState(const std::string&, int jobId) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->states.find(jobId);
  return it == state_->states.end() ? JobState::Unknown : it->second;
}

}  // namespace desk::test
