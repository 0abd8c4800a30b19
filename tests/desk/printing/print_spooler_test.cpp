/*
 * Exercises the print spooler interface twice: on an in-memory fake, and on a real cupsd that the
 * fixture runs as a child process with its files and socket in a temporary folder. The suite
 * set-up starts the daemon, points the CUPS client at its socket and only then adds three queues,
 * of which one is paused and one set to reject jobs. The tests read and submit through
 * makeCupsSpooler, while the fixture's own requests go straight to the server. Folder, socket,
 * process id and readiness are static, so the CUPS tests share one daemon and are skipped when it
 * did not come up.
 */
#include "desk/services/spooler.h"
#include "desk/testing/test_spooler.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <cups/cups.h>
#include <gtest/gtest.h>

namespace desk {
namespace {

namespace fs = std::filesystem;

// Sets only printer, file and title; copies, colour and paper size keep PrintJob's own defaults
// unless a test sets them.
PrintJob job(const std::string& printer, const std::string& path) {
  PrintJob j;
  j.printer = printer;
  j.pdfPath = path;
  j.title = "doc";
  return j;
}

TEST(FakeJobSpooler, PrintersJobsAndRefusals) {
  test::FakeSpooler fake;
  fake.setPrinter({"office", PrinterState::Kind::Idle, true});
  fake.setPrinter({"closed", PrinterState::Kind::Idle, false});
  fake.setDefaultPrinter("office");
  EXPECT_EQ(fake.defaultPrinter(), "office");
  EXPECT_FALSE(fake.printer("nowhere").has_value());
  std::string error;
  // 0 is the refusal value, so a real job id is above 0. The first queue was never added; the
  // second exists, but its third field says it accepts no jobs.
  EXPECT_EQ(fake.submit(job("nowhere", "/tmp/x.pdf"), &error), 0);
  EXPECT_EQ(fake.submit(job("closed", "/tmp/x.pdf"), &error), 0);
  EXPECT_FALSE(error.empty());
  // Set before the submit, because the fake gives this state to new jobs: the job reads Aborted at
  // once, with no waiting.
  fake.setNewJobState(JobState::Aborted);
  PrintJob colour = job("office", "/tmp/x.pdf");
  colour.copies = 3;
  const int id = fake.submit(colour, &error);
  ASSERT_GT(id, 0);
  EXPECT_EQ(fake.jobState("office", id), JobState::Aborted);
  ASSERT_EQ(fake.jobs().size(), 1u);
  EXPECT_EQ(fake.jobs()[0].copies, 3);
  EXPECT_EQ(fake.jobState("office", 99), JobState::Unknown);

  // Installs a copy, because `fake` is a local and the setter takes a shared pointer. The printers
  // and the default set so far come along with it.
  test::setSpooler(std::make_shared<test::FakeSpooler>(fake));
  EXPECT_EQ(currentSpooler()->defaultPrinter(), "office");
  test::setSpooler(nullptr);
}

TEST(PrintJobSpooler, CustomMediaNamesTruncateMillimetres) {
  EXPECT_EQ(customMediaName(210, 297), "Custom.210x297mm");
  // Cuts the fraction off instead of rounding: 215.9 gives 215, where rounding would give 216.
  EXPECT_EQ(customMediaName(215.9, 279.4), "Custom.215x279mm");
}

// ---- a private CUPS server ----

class CupsServer : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. Each early return leaves ready_ false, which
  // turns the tests into skips, not failures.
  static void SetUpTestSuite() {
    if (access("/usr/sbin/cupsd", X_OK) != 0) return;
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/pelmora-cups.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    // The daemon's helpers may run as another user: the folder must be reachable.
    chmod(dir_.c_str(), 0755);
    for (const char* sub : {"spool", "cache", "state", "log", "tmp", "out"}) {
      fs::create_directories(dir_ / sub);
    }
    // The queues print into files here, and the process that writes them may not be this user, so
    // the folder is writable by all.
    chmod((dir_ / "out").c_str(), 0777);
    socket_ = (dir_ / "cups.sock").string();
    // The unnamed stream closes at the end of the statement, so the file is complete before the
    // daemon starts. The policy asks for no authentication, which lets the administrative requests
    // below run without a password prompt.
    std::ofstream(dir_ / "cupsd.conf")
        << "Listen " << socket_ << "\nLogLevel warn\nWebInterface No\nDefaultAuthType None\n"
        << "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
        << "<Policy default>\n  <Limit All>\n    Order deny,allow\n    Allow all\n"
        << "    AuthType None\n  </Limit>\n</Policy>\n";
    // FileDevice lets a queue have a file: URI as its device, which addQueue relies on. The other
    // entries keep spool, cache, state and logs inside the temporary folder.
    std::ofstream(dir_ / "cups-files.conf")
        << "FileDevice Yes\nServerRoot " << dir_.string() << "\nRequestRoot "
        << (dir_ / "spool").string() << "\nTempDir " << (dir_ / "tmp").string() << "\nCacheDir "
        << (dir_ / "cache").string() << "\nStateDir " << (dir_ / "state").string()
        << "\nErrorLog " << (dir_ / "log/error_log").string() << "\nAccessLog "
        << (dir_ / "log/access_log").string() << "\nPageLog "
        << (dir_ / "log/page_log").string() << "\n";
    const std::string conf = (dir_ / "cupsd.conf").string();
    const std::string files = (dir_ / "cups-files.conf").string();
    pid_ = fork();
    if (pid_ == 0) {
      // -f keeps cupsd in the foreground, so pid_ is the daemon itself and the tear-down can
      // signal it and wait for it.
      execl("/usr/sbin/cupsd", "cupsd", "-f", "-c", conf.c_str(), "-s", files.c_str(),
            static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit ends the child without running the test program's exit
      // handlers a second time.
      _exit(127);
    }
    // Waits up to 200 * 25 ms = 5 s for the socket to appear, and goes on as soon as it does.
    for (int i = 0; i < 200 && !fs::exists(socket_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // cupsSetServer holds for the calling thread only; the variable covers threads that read their
    // CUPS settings later.
    setenv("CUPS_SERVER", socket_.c_str(), 1);
    cupsSetServer(socket_.c_str());
    // The first queue that cannot be added ends the chain. Pausing and rejecting come afterwards,
    // because addQueue itself sets a queue to idle and accepting.
    ready_ = fs::exists(socket_) && addQueue("raw") && addQueue("paused") &&
             addQueue("rejecting");
    if (ready_) {
      ready_ = adminRequest(IPP_OP_PAUSE_PRINTER, "paused") &&
               adminRequest(IPP_OP_CUPS_REJECT_JOBS, "rejecting");
    }
  }
  static void TearDownTestSuite() {
    // The test for a positive id matters: after a failed fork or an early return pid_ is -1, and
    // kill(-1) would signal every process this user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (!dir_.empty()) {
      std::error_code ec;
      // With an error code this does not throw; a file that cannot be removed just leaves the
      // folder behind.
      fs::remove_all(dir_, ec);
    }
    unsetenv("CUPS_SERVER");
    cupsSetServer(nullptr);
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "no private CUPS server (cupsd missing or refused to start)";
  }

  // The host here only forms the printer's name. The connection goes to the server set through
  // cupsSetServer.
  static std::string uri(const std::string& queue) {
    return "ipp://localhost/printers/" + queue;
  }
  static bool addQueue(const std::string& queue) {
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 uri(queue).c_str());
    const std::string device = "file://" + (dir_ / "out" / (queue + ".out")).string();
    ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr, device.c_str());
    ippAddBoolean(request, IPP_TAG_PRINTER, "printer-is-accepting-jobs", 1);
    ippAddInteger(request, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", IPP_PSTATE_IDLE);
    // cupsDoRequest frees the request, and the caller frees the response, which may be null. The
    // outcome is read from cupsLastError instead.
    ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/admin/"));
    // The success codes 0 to 2 pass, so a request carried out with ignored or conflicting
    // attributes still counts.
    return cupsLastError() <= IPP_STATUS_OK_CONFLICTING;
  }
  // Serves the operations that need nothing but the printer's URI: pause, reject jobs and set
  // default.
  static bool adminRequest(ipp_op_t op, const std::string& queue) {
    ipp_t* request = ippNewRequest(op);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 uri(queue).c_str());
    ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/admin/"));
    return cupsLastError() <= IPP_STATUS_OK_CONFLICTING;
  }
  // Asks the server itself, not the spooler under test, so the count is what arrived there. Gives
  // -1 when there is no answer or no such attribute.
  static int jobCopies(int id) {
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    const std::string job = "ipp://localhost/jobs/" + std::to_string(id);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, job.c_str());
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    int copies = -1;
    if (response) {
      if (ipp_attribute_t* a = ippFindAttribute(response, "copies", IPP_TAG_INTEGER))
        copies = ippGetInteger(a, 0);
      ippDelete(response);
    }
    return copies;
  }
  // Writes only a header and an end marker, with no pages, over the same file at each call.
  std::string pdf() {
    const fs::path p = dir_ / "tmp" / "doc.pdf";
    std::ofstream(p) << "%PDF-1.4\n%%EOF\n";
    return p.string();
  }

  static inline fs::path dir_;
  static inline std::string socket_;
  static inline pid_t pid_ = -1;
  static inline bool ready_ = false;
};

TEST_F(CupsServer, JobArrivesWithItsCopies) {
  std::shared_ptr<PrintSpooler> cups = makeCupsSpooler();
  const std::optional<PrinterState> raw = cups->printer("raw");
  ASSERT_TRUE(raw.has_value());
  EXPECT_TRUE(raw->accepting);
  EXPECT_NE(raw->state, PrinterState::Kind::Stopped);
  std::string error;
  PrintJob two = job("raw", pdf());
  two.copies = 2;
  two.colorMode = 1;
  two.paperWidthMm = 210;
  two.paperHeightMm = 297;
  const int id = cups->submit(two, &error);
  ASSERT_GT(id, 0) << error;
  EXPECT_EQ(jobCopies(id), 2);
  JobState state = JobState::Unknown;
  // Polls for up to 400 * 25 ms = 10 s. Completed and Aborted both end the wait, since the nearly
  // empty PDF need not print; what counts is that the spooler can still name the job's state.
  for (int i = 0; i < 400; ++i) {
    state = cups->jobState("raw", id);
    if (state == JobState::Completed || state == JobState::Aborted) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_NE(state, JobState::Unknown);
}

TEST_F(CupsServer, UnknownStoppedAndRejectingQueues) {
  std::shared_ptr<PrintSpooler> cups = makeCupsSpooler();
  EXPECT_FALSE(cups->printer("no-such-queue").has_value());
  const std::optional<PrinterState> paused = cups->printer("paused");
  ASSERT_TRUE(paused.has_value());
  EXPECT_EQ(paused->state, PrinterState::Kind::Stopped);
  const std::optional<PrinterState> rejecting = cups->printer("rejecting");
  ASSERT_TRUE(rejecting.has_value());
  EXPECT_FALSE(rejecting->accepting);
  std::string error;
  EXPECT_EQ(cups->submit(job("rejecting", pdf()), &error), 0);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(cups->submit(job("no-such-queue", pdf()), &error), 0);
}

// The printer list and the jobs ask one spooler: each queue the list names is one a job can be
// sent to, in the same state, and the default is the one the list marks.
TEST_F(CupsServer, TheListAndTheJobsSeeTheSameQueues) {
  // The default stays set on the shared daemon after this test.
  ASSERT_TRUE(adminRequest(IPP_OP_CUPS_SET_DEFAULT, "raw"));
  std::shared_ptr<PrintSpooler> cups = makeCupsSpooler();
  const std::optional<std::vector<PrinterRecord>> list = cups->printers();
  ASSERT_TRUE(list.has_value());
  struct Case {
    const char* queue;
    PrinterState::Kind state;
    bool accepting;
    uint32_t statusBits;
  };
  // Stopped and accepting are separate: the paused queue still takes jobs, and the rejecting one
  // is idle. For "raw" the mask is 0, so its status comparison holds whatever bits are set.
  for (const Case& c : {Case{"raw", PrinterState::Kind::Idle, true, 0},
                        Case{"paused", PrinterState::Kind::Stopped, true, PRINTER_STATUS_PAUSED},
                        Case{"rejecting", PrinterState::Kind::Idle, false,
                             PRINTER_STATUS_NOT_AVAILABLE}}) {
    SCOPED_TRACE(c.queue);
    const auto record = std::find_if(list->begin(), list->end(),
                                     [&](const PrinterRecord& r) { return r.name == c.queue; });
    ASSERT_NE(record, list->end());
    EXPECT_EQ(record->status & c.statusBits, c.statusBits);
    // c.queue is a plain pointer; wrapping one side in std::string compares the text and not the
    // addresses.
    EXPECT_EQ((record->attributes & PRINTER_ATTRIBUTE_DEFAULT) != 0, c.queue == std::string("raw"));
    const std::optional<PrinterState> state = cups->printer(c.queue);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->name, c.queue);
    EXPECT_EQ(state->state, c.state);
    EXPECT_EQ(state->accepting, c.accepting);
  }
  EXPECT_EQ(cups->defaultPrinter(), "raw");
}

}  // namespace
}  // namespace desk
