/*
 * Runs toast::Notifier against a RecordingPlatform, which fails at a chosen Step on request and
 * raises the events a desktop would send. The fixture gives the notifier its names, points
 * XDG_DATA_HOME at a scratch folder, and keeps its own reference to the platform so that calls can
 * be inspected even after the notifier is destroyed. A test has to call initialize before show
 * succeeds. Events then travel from the platform through the notifier to a JournalHandler, which
 * writes them as strings into a Journal shared with the test. The journal also counts living
 * handlers, which is how the tests check ownership.
 */
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "desk/window/clock.h"
#include "toast/notifier.h"
#include "toast/recording_platform.h"
#include "vesk/strings.h"

namespace {

using toast::Notifier;
using toast::RecordingPlatform;
using toast::ToastTemplate;
using Step = RecordingPlatform::Step;

// What a handler heard, shared with the test after the notifier took the handler over.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> events;
  // Counts the JournalHandler objects that exist now. It is changed and read without the mutex,
  // and a handler may be destroyed on a thread that delivers events, so it has to be atomic.
  std::atomic<int> alive{0};
  void add(std::string e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(e));
  }
  // Hands over the events and leaves the list empty, so a second take reports just what arrived
  // since the first.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(events, {});
  }
};

class JournalHandler : public toast::Handler {
 public:
  // The handler shares ownership of the journal, so its destructor can still count down whatever
  // the order in which the notifier, the fixture and a pending event let go.
  explicit JournalHandler(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {
    ++journal_->alive;
  }
  ~JournalHandler() override { --journal_->alive; }
  // This overload and the one without arguments write different strings, which lets a test tell a
  // click with an argument from a click on the body.
  void toastActivated(const std::u16string& arguments) override {
    journal_->add("activated:" + zrk::toUtf8(arguments));
  }
  void toastActivated() override { journal_->add("activated"); }
  void toastDismissed(int32_t reason) override {
    journal_->add("dismissed:" + std::to_string(reason));
  }
  void toastFailed() override { journal_->add("failed"); }

 private:
  std::shared_ptr<Journal> journal_;
};

class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dataHome_ = std::filesystem::temp_directory_path() /
                ("toast-notifier-" + std::to_string(::getpid()));
    // The tests of one process share this path, and a process id can come round again after a run
    // that was cut short. An old desktop entry would change what initialize finds.
    std::filesystem::remove_all(dataHome_);
    ::setenv("XDG_DATA_HOME", dataHome_.c_str(), 1);
    platform_ = std::make_shared<RecordingPlatform>();
    notifier_ = std::make_unique<Notifier>(platform_);
    notifier_->setAppName(u"Pelmora Test");
    notifier_->setAppUserModelId(u"Pelmora.Test");
  }
  void TearDown() override {
    // Destroying the notifier hides the toasts it still has, so it goes while the platform and the
    // scratch folder are still there.
    notifier_.reset();
    // The clock is set through a free function and would outlive the fixture, so a virtual clock
    // from one test must not reach the next.
    desk::setClock(nullptr);
    std::filesystem::remove_all(dataHome_);
  }

  // Returns a raw pointer that showToast takes over, whether the call succeeds or fails; the tests
  // never delete it. Each call makes a new handler on the same journal.
  JournalHandler* handler() { return new JournalHandler(journal_); }
  int64_t show(int64_t expiration = 0) {
    ToastTemplate t(ToastTemplate::Text01);
    t.setFirstLine(u"Hello");
    t.setExpiration(expiration);
    // Starts from a value other than Ok, so the check below passes only if showToast wrote the
    // result.
    toast::ToastError error = toast::Unknown;
    const int64_t id = notifier_->showToast(t, handler(), &error);
    EXPECT_EQ(error, toast::Ok);
    return id;
  }

  std::filesystem::path dataHome_;
  std::shared_ptr<RecordingPlatform> platform_;
  std::unique_ptr<Notifier> notifier_;
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
};

// Walks through the ways initialize can fail, using one notifier. Each cause is removed before the
// next is set up, so every code comes from a single cause, and the final success shows that
// earlier failures do not block a later attempt.
TEST_F(NotifierTest, InitializeOutcomes) {
  toast::ToastError error = toast::Unknown;
  // Names first: no desktop entry is looked at or written without them.
  notifier_->setAppName(u"");
  EXPECT_FALSE(notifier_->initialize(&error));
  EXPECT_EQ(error, toast::MissingNames);
  EXPECT_FALSE(std::filesystem::exists(dataHome_ / "applications"));
  notifier_->setAppName(u"Pelmora Test");

  // The scratch folder holds no desktop entry yet and CheckOnly may not write one, so initialize
  // ends with ShortcutFailed.
  notifier_->setShortcutPolicy(toast::CheckOnly);
  EXPECT_FALSE(notifier_->initialize(&error));
  EXPECT_EQ(error, toast::ShortcutFailed);

  // From here the entry may be created, so the shortcut no longer stands in the way and the
  // platform steps decide the result.
  notifier_->setShortcutPolicy(toast::CheckAndCreate);
  platform_->fail(Step::SetAppUserModelId);
  EXPECT_FALSE(notifier_->initialize(&error));
  EXPECT_EQ(error, toast::BadAppUserModelId);
  platform_->fail(Step::SetAppUserModelId, false);

  platform_->fail(Step::Compatible);
  EXPECT_FALSE(notifier_->initialize(&error));
  EXPECT_EQ(error, toast::UnsupportedSystem);
  platform_->fail(Step::Compatible, false);

  EXPECT_TRUE(notifier_->initialize(&error));
  EXPECT_EQ(error, toast::Ok);
  EXPECT_TRUE(notifier_->isInitialized());
  EXPECT_EQ(platform_->processAppUserModelId(), u"Pelmora.Test");
  EXPECT_TRUE(std::filesystem::exists(dataHome_ / "applications" / "Pelmora Test.desktop"));

  // A later failing initialize starts again from not initialised.
  platform_->fail(Step::Compatible);
  // The error pointer is left out here: it is optional, and the return value alone tells of the
  // failure.
  EXPECT_FALSE(notifier_->initialize());
  EXPECT_FALSE(notifier_->isInitialized());
}

TEST_F(NotifierTest, ShowFailuresReportTheirCode) {
  ToastTemplate t(ToastTemplate::Text01);
  toast::ToastError error = toast::Ok;
  // Without initialize the call is refused even though template and handler are good. The handler
  // is already the notifier's by then, so the refusal has to delete it.
  EXPECT_EQ(notifier_->showToast(t, handler(), &error), -1);
  EXPECT_EQ(error, toast::NotInitialized);
  EXPECT_EQ(journal_->alive, 0);  // the handler went with the call

  ASSERT_TRUE(notifier_->initialize());
  EXPECT_EQ(notifier_->showToast(t, nullptr, &error), -1);
  EXPECT_EQ(error, toast::NoHandler);

  struct Case {
    Step step;
    toast::ToastError expected;
  };
  // Each row breaks one platform step. AddHandlers is the odd one out: it reports NoHandler, while
  // the other steps report NotShown.
  for (const Case& c : {Case{Step::CreateNotifier, toast::NotShown},
                        Case{Step::TemplateContent, toast::NotShown},
                        Case{Step::CreateNotification, toast::NotShown},
                        Case{Step::SetExpiration, toast::NotShown},
                        Case{Step::NewToastId, toast::NotShown},
                        Case{Step::AddHandlers, toast::NoHandler}}) {
    SCOPED_TRACE(static_cast<int>(c.step));
    platform_->fail(c.step);
    ToastTemplate expiring(ToastTemplate::Text01);
    // The SetExpiration row needs a toast that carries an expiration. The other rows use the same
    // template, so they differ in nothing but the broken step.
    expiring.setExpiration(1000);
    // Cleared in every round, because otherwise the NotShown left by the round before could
    // satisfy the check for this one.
    error = toast::Ok;
    EXPECT_EQ(notifier_->showToast(expiring, handler(), &error), -1);
    EXPECT_EQ(error, c.expected);
    EXPECT_EQ(journal_->alive, 0);
    // A failure in any of these steps leaves no entry behind, unlike a failure of Show further
    // down.
    EXPECT_TRUE(notifier_->toastIds().empty());
    platform_->fail(c.step, false);
  }

  // A document the builder cannot finish is not shown either.
  ToastTemplate longLogo(ToastTemplate::ImageAndText01);
  // The 300 characters are well past the logo path limit, which the template tests place between
  // 251 and 252, so building the document fails.
  longLogo.setImage(std::u16string(300, u'a'), ToastTemplate::Square);
  EXPECT_EQ(notifier_->showToast(longLogo, handler(), &error), -1);
  EXPECT_EQ(error, toast::NotShown);

  // A toast the system refused keeps its entry (and handler) until cleared.
  platform_->fail(Step::Show);
  EXPECT_EQ(notifier_->showToast(t, handler(), &error), -1);
  EXPECT_EQ(error, toast::NotShown);
  // The entry is already in the notifier's list when the platform refuses to show the toast, hence
  // one id and one living handler although showToast returned -1.
  EXPECT_EQ(notifier_->toastIds().size(), 1u);
  EXPECT_EQ(journal_->alive, 1);
  notifier_->clear();
  EXPECT_EQ(journal_->alive, 0);
  EXPECT_TRUE(platform_->shown().empty());
}

// Covers the delayed removal of entries. An activation only marks its own entry as ready for
// deletion; the next event sweeps the marked entries out and marks its own in turn.
TEST_F(NotifierTest, EventsReachTheHandlerAndEntriesGoAtTheNextEvent) {
  ASSERT_TRUE(notifier_->initialize());
  const int64_t first = show();
  const int64_t second = show();
  ASSERT_NE(first, second);
  ASSERT_EQ(platform_->shown().size(), 2u);
  EXPECT_NE(platform_->shown()[0].xml.find("<text id=\"1\">Hello</text>"), std::string::npos);

  EXPECT_TRUE(platform_->activate(first, std::nullopt));
  EXPECT_TRUE(notifier_->isReadyForDeletion(first));
  EXPECT_TRUE(platform_->activate(second, u"2"));
  // The event for second removed first, which was marked before, but second itself stays listed
  // until another event comes.
  EXPECT_EQ(notifier_->toastIds(), std::vector<int64_t>{second});
  EXPECT_TRUE(notifier_->isReadyForDeletion(second));
  EXPECT_EQ(journal_->take(), (std::vector<std::string>{"activated", "activated:2"}));
  EXPECT_EQ(journal_->alive, 1);  // the first toast's handler went with its entry

  // An empty argument is a click on the body; a failure is reported as such.
  EXPECT_TRUE(platform_->activate(second, u""));
  // The second toast was marked earlier, yet its entry was still there for the click with the
  // empty argument, so that click is in the journal as a plain "activated".
  const int64_t third = show();
  EXPECT_TRUE(platform_->raiseFailure(third));
  EXPECT_EQ(journal_->take(), (std::vector<std::string>{"activated", "failed"}));
}

// A user's dismissal counts as a timeout once the toast's own expiration has passed. The clock is
// virtual, so the test sets the elapsed time exactly and never waits.
TEST_F(NotifierTest, UserCancelAfterExpirationIsTimeout) {
  auto clock = std::make_shared<desk::VirtualClock>(1000);
  desk::setClock(clock);
  ASSERT_TRUE(notifier_->initialize());
  const int64_t expiring = show(5000);
  const int64_t early = show(5000);
  const int64_t lasting = show(0);
  const int64_t hidden = show(5000);

  // With 2000 elapsed, the expiration of 5000 has not passed and early stays a user cancel, reason
  // 0.
  clock->advance(2000);
  platform_->dismiss(early, toast::UserCanceled);
  // Now 6000 have elapsed. The toast expiring is past its 5000 and turns into reason 2, whereas
  // lasting has expiration 0, which means no time limit, and stays at 0.
  clock->advance(4000);
  platform_->dismiss(expiring, toast::UserCanceled);
  platform_->dismiss(lasting, toast::UserCanceled);
  // Only a user cancel is turned into a timeout: hidden is past its 5000 as well, but
  // ApplicationHidden comes through as 1.
  platform_->dismiss(hidden, toast::ApplicationHidden);
  EXPECT_EQ(journal_->take(), (std::vector<std::string>{"dismissed:0", "dismissed:2",
                                                        "dismissed:0", "dismissed:1"}));
}

TEST_F(NotifierTest, HideClearAndIdCollisions) {
  ASSERT_TRUE(notifier_->initialize());
  // The first show takes 7. The second draws 7 and 7, both in use, and settles on 9, which empties
  // the queue.
  platform_->queueIds({7, 7, 7, 9});
  const int64_t a = show();
  const int64_t b = show();
  EXPECT_EQ(a, 7);
  EXPECT_EQ(b, 9);  // 7 was drawn again twice
  const int64_t c = show();
  EXPECT_EQ(c, 1);  // the queue is spent: the platform counts from 1
  EXPECT_EQ(journal_->alive, 3);

  EXPECT_FALSE(notifier_->hideToast(12345));
  // Hiding drops the entry at once, without waiting for the next event as a dismissal or
  // activation does.
  EXPECT_TRUE(notifier_->hideToast(a));
  // The ids come out in ascending order, not in the order of showing: c is 1 and b is 9.
  EXPECT_EQ(notifier_->toastIds(), (std::vector<int64_t>{c, b}));
  // A hidden toast lets its handler go, and a late report of it reaches nobody.
  EXPECT_EQ(journal_->alive, 2);
  EXPECT_FALSE(platform_->dismiss(a, toast::ApplicationHidden));
  platform_->fail(Step::Hide);
  // When the platform cannot hide a toast, its entry stays, so the notifier does not lose track of
  // something that may still be on screen. The clear below picks it up.
  EXPECT_FALSE(notifier_->hideToast(b));
  EXPECT_EQ(notifier_->toastIds(), (std::vector<int64_t>{c, b}));
  platform_->fail(Step::Hide, false);

  const int64_t d = show();
  EXPECT_EQ(d, 2);
  // clear hides in ascending id order, after the one hideToast above.
  notifier_->clear();
  EXPECT_TRUE(notifier_->toastIds().empty());
  // In numbers this is 7, 1, 2, 9. The failed attempt on b left no record, so 9 appears once.
  EXPECT_EQ(platform_->hidden(), (std::vector<int64_t>{a, c, d, b}));
  EXPECT_EQ(platform_->registeredCount(), 0u);
  EXPECT_EQ(journal_->alive, 0);
  EXPECT_TRUE(journal_->take().empty());
}

TEST_F(NotifierTest, EventsAfterTheNotifierWentAreDropped) {
  ASSERT_TRUE(notifier_->initialize());
  const int64_t id = show();
  // An event the system is delivering while the notifier goes.
  auto inFlight = platform_->sinkOf(id);
  // Holding the sink stands for a delivery already under way: it stays callable after the notifier
  // has given up its own registration.
  ASSERT_NE(inFlight, nullptr);
  notifier_.reset();
  // The toast was hidden and its registration went with the notifier; the event in flight
  // arrives and reaches nobody.
  EXPECT_EQ(platform_->hidden(), std::vector<int64_t>{id});
  EXPECT_FALSE(platform_->dismiss(id, toast::UserCanceled));
  inFlight->dismissed(toast::UserCanceled);
  inFlight->activated(u"late");
  EXPECT_TRUE(journal_->take().empty());
  // The sink may be the last owner of the handler, so the count is checked only after the test
  // releases it.
  inFlight.reset();
  EXPECT_EQ(journal_->alive, 0);
}

// Sends events from a second thread while the main thread shows and hides. How the calls
// interleave is not predictable, so the test looks for no particular journal; it expects the calls
// to finish and the list to end up empty.
TEST_F(NotifierTest, EventsFromOtherThreadsWhileShowing) {
  ASSERT_TRUE(notifier_->initialize());
  std::vector<int64_t> ids;
  // Filled before the thread starts and not changed afterwards, so both threads may use it without
  // a lock.
  for (int i = 0; i < 50; ++i) ids.push_back(show());
  std::atomic<bool> stop{false};
  std::thread events([&] {
    for (int round = 0; !stop; ++round) {
      // The reason runs through 0, 1 and 2. After the early rounds many of these ids no longer
      // have an entry, so dismissals of unknown ids are exercised too.
      for (int64_t id : ids) platform_->dismiss(id, round % 3);
    }
  });
  for (int i = 0; i < 200; ++i) {
    const int64_t id = show();
    if (i % 2 == 0) notifier_->hideToast(id);
  }
  // The thread has to stop before clear, or its events would run alongside the final check. It
  // also refers to locals of this test, so it must be joined before they go.
  stop = true;
  events.join();
  notifier_->clear();
  EXPECT_TRUE(notifier_->toastIds().empty());
}

TEST(NotifierStatics, IdsAndTexts) {
  // The fourth part counts only when the third is present: with an empty third part, "1.0" is
  // dropped and the id is just "A.B".
  EXPECT_EQ(Notifier::makeAppUserModelId(u"A", u"B", u"", u"1.0"), u"A.B");
  EXPECT_EQ(Notifier::makeAppUserModelId(u"A", u"B", u"C", u""), u"A.B.C");
  EXPECT_EQ(Notifier::makeAppUserModelId(u"A", u"B", u"C", u"1.0"), u"A.B.C.1.0");
  EXPECT_EQ(Notifier::errorText(toast::Ok), "No error. The process was executed correctly");
  EXPECT_EQ(Notifier::errorText(toast::NotShown),
            "The toast was created correctly but WinToast was not able to display the toast");
  EXPECT_EQ(Notifier::errorText(toast::MissingNames),
            "Invalid parameters, please double-check the AUMI or App Name");
  // A code outside the known set gets a fixed text and does not fail.
  EXPECT_EQ(Notifier::errorText(42), "Unknown error");
}

}  // namespace
