// The main of the shared test executables. Many test sources are built into one executable; each
// ctest entry still runs only the tests of its own sources: PEL_TEST_SOURCES names them (paths
// from the project's root, comma-separated), and the tests whose source is not among them are left
// out of the run, whatever filter GTEST_FILTER or --gtest_filter gives on top.
//
// PEL_TEST_CLAIMED instead names every source the executable was built from: the run then checks
// that each registered test comes from one of them (a test defined in a shared header would
// otherwise belong to no entry and never run) and runs nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(separator, start), text.size());
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// GoogleTest's own pattern syntax: '*' any run of characters, '?' any one.
bool globMatches(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool anyMatches(const std::vector<std::string>& patterns, std::string_view name) {
  for (const auto& pattern : patterns)
    if (globMatches(pattern, name)) return true;
  return false;
}

// "positive-negative", each a ':'-separated list; an empty positive part means every test.
bool filterMatches(const std::string& filter, const std::string& name) {
  const std::size_t dash = filter.find('-');
  const std::string positive = filter.substr(0, dash);
  const std::string negative = dash == std::string::npos ? std::string() : filter.substr(dash + 1);
  const auto positives = split(positive, ':');
  if (!positives.empty() && !anyMatches(positives, name)) return false;
  return !anyMatches(split(negative, ':'), name);
}

// A test's file as the compiler named it: absolute, or relative to a build folder when a compiler
// cache rewrote the paths. The sources are named from the project's root.
bool fromOneOf(const std::set<std::string>& sources, std::string_view file) {
  for (const auto& source : sources) {
    if (file == source) return true;
    if (file.size() > source.size() && file.substr(file.size() - source.size()) == source &&
        file[file.size() - source.size() - 1] == '/')
      return true;
  }
  return false;
}

template <typename Visit>
void eachTest(Visit visit) {
  const auto* unit = ::testing::UnitTest::GetInstance();
  for (int s = 0; s < unit->total_test_suite_count(); ++s) {
    const auto* suite = unit->GetTestSuite(s);
    for (int t = 0; t < suite->total_test_count(); ++t) visit(*suite->GetTestInfo(t));
  }
}

std::set<std::string> sourcesFrom(const char* variable) {
  const auto parts = split(variable, ',');
  return {parts.begin(), parts.end()};
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);

  if (const char* claimed = std::getenv("PEL_TEST_CLAIMED"); claimed && *claimed) {
    const auto sources = sourcesFrom(claimed);
    int orphans = 0;
    eachTest([&](const ::testing::TestInfo& info) {
      if (!fromOneOf(sources, info.file())) {
        std::fprintf(stderr, "%s.%s (%s) belongs to no test entry\n", info.test_suite_name(),
                     info.name(), info.file());
        ++orphans;
      }
    });
    return orphans == 0 ? 0 : 1;
  }

  if (const char* wanted = std::getenv("PEL_TEST_SOURCES"); wanted && *wanted) {
    const auto sources = sourcesFrom(wanted);
    const std::string given = ::testing::GTEST_FLAG(filter);
    std::string chosen;
    eachTest([&](const ::testing::TestInfo& info) {
      const std::string name = std::string(info.test_suite_name()) + "." + info.name();
      if (fromOneOf(sources, info.file()) && filterMatches(given, name)) {
        if (!chosen.empty()) chosen += ':';
        chosen += name;
      }
    });
    // An entry split off with a filter of its own names the tests it runs: a filter that
    // selects none of them (a misspelt case name) would pass while running nothing.
    const std::string positive = given.substr(0, given.find('-'));
    if (chosen.empty() && !positive.empty() && positive != "*") {
      std::fprintf(stderr, "the filter \"%s\" selects no test of this entry\n", given.c_str());
      return 1;
    }
    // Nothing of this entry's matches: run nothing, as the filter alone would.
    ::testing::GTEST_FLAG(filter) = chosen.empty() ? std::string("-*") : chosen;
  }
  return RUN_ALL_TESTS();
}
