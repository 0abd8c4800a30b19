// How a navigation of the top frame ended, from the browser's reports in the orders they arrive
// in. A start reported after the error page has committed (as a loaded browser does) must not turn
// the failure into a success: the page would then never get its error page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desk/web/navigation_record.h"

namespace {

using desk::web::NavigationCompleted;
using desk::web::NavigationRecord;

const std::string kFailed = "https://.pelmora/x";

struct Report {
  enum Kind { start, commitPage, commitErrorPage, commitChromeError, refused } kind;
  std::string url;
};

struct Case {
  const char* name;
  std::vector<Report> reports;
  bool success;
  std::string url;
  std::string errorText;
  std::string sourceAfter;
};

void play(NavigationRecord& record, const std::vector<Report>& reports) {
  for (const Report& r : reports) {
    switch (r.kind) {
      case Report::start: record.started(); break;
      case Report::commitPage: record.committed(r.url, "", nullptr); break;
      case Report::commitErrorPage: {
        const std::string unreachable = r.url;
        record.committed("chrome-error://chromewebdata/", "", &unreachable);
        break;
      }
      case Report::commitChromeError: record.committed(r.url, "", nullptr); break;
      case Report::refused: record.refused(r.url); break;
    }
  }
}

TEST(NavigationRecord, WhatCommitsDecidesHowANavigationEndedWhateverTheOrderOfTheReports) {
  const std::vector<Case> cases = {
      {"a page loads", {{Report::start, ""}, {Report::commitPage, "https://pelmora/a.html"}}, true,
       "https://pelmora/a.html", "", "https://pelmora/a.html"},
      {"the error page after the start",
       {{Report::start, ""}, {Report::commitErrorPage, kFailed}}, false, kFailed, "net::ERR_FAILED", kFailed},
      {"the start reported after the error page committed",
       {{Report::commitErrorPage, kFailed}, {Report::start, ""}}, false, kFailed, "net::ERR_FAILED", kFailed},
      {"the error page known by its own address only",
       {{Report::commitChromeError, "chrome-error://chromewebdata/"}, {Report::start, ""}}, false,
       "chrome-error://chromewebdata/", "net::ERR_FAILED", "chrome-error://chromewebdata/"},
      {"the browser's reason is kept",
       {{Report::start, ""}, {Report::refused, "net::ERR_NAME_NOT_RESOLVED"}, {Report::commitErrorPage, kFailed}},
       false, kFailed, "net::ERR_NAME_NOT_RESOLVED", kFailed},
      {"a page that commits after an error page ends well",
       {{Report::commitErrorPage, kFailed}, {Report::start, ""}, {Report::commitPage, "data:text/html,err"}}, true,
       "data:text/html,err", "", "data:text/html,err"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NavigationRecord record;
    play(record, c.reports);
    const NavigationCompleted done = record.loaded();
    EXPECT_EQ(done.success, c.success);
    EXPECT_EQ(done.url, c.url);
    EXPECT_EQ(done.errorText, c.errorText);
    EXPECT_EQ(record.source(), c.sourceAfter);
  }
}

// Each load event answers for the navigation before it only: a failure and its reason are not
// carried into the next page, and the ids count the starts.
TEST(NavigationRecord, ALoadEndsItsNavigationAndTheNextStartsClean) {
  NavigationRecord record;
  EXPECT_EQ(record.source(), "about:blank");
  EXPECT_EQ(record.started(), 1u);
  record.refused("net::ERR_ABORTED");
  record.committed("chrome-error://chromewebdata/", "", &kFailed);
  NavigationCompleted first = record.loaded();
  EXPECT_FALSE(first.success);
  EXPECT_EQ(first.navigationId, 1u);
  EXPECT_EQ(first.errorText, "net::ERR_ABORTED");

  EXPECT_EQ(record.started(), 2u);
  record.committed("https://pelmora/b.html", "#part", nullptr);
  NavigationCompleted second = record.loaded();
  EXPECT_TRUE(second.success);
  EXPECT_EQ(second.navigationId, 2u);
  EXPECT_EQ(second.url, "https://pelmora/b.html#part");
  EXPECT_EQ(second.errorText, "");

  // A load with no document committed since (the same document loading again) is a success.
  EXPECT_TRUE(record.loaded().success);
  EXPECT_EQ(record.current(), 2u);
}

}  // namespace
