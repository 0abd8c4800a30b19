#include "src/codec-grant.h"

#include <algorithm>
#include <cstring>

#include "rastcore/rastcore_api.h"

namespace zrk {

namespace {

// What a worker may take for a call whose road reserved nothing (below the budget's floor, or an
// info read made to know what to reserve).
constexpr uint64_t kSmallGrant = uint64_t(64) << 20;

// The innermost grant in force on this thread (CodecGrant): a codec call made outside all of
// them runs with the small grant.
thread_local const CodecGrant* t_grant = nullptr;

bool askCancel(const char* argument) {
  const auto* cancelled = reinterpret_cast<const CancelCheck*>(argument);
  return cancelled && *cancelled && (*cancelled)();
}

}  // namespace

CodecGrant::CodecGrant(CodecLibrary& codec, uint64_t grant, const CancelCheck& cancelled)
    : codec_(codec), grant_(grant), cancelled_(cancelled), outer_(t_grant) {
  t_grant = this;
  apply();
}

CodecGrant::~CodecGrant() {
  t_grant = outer_;
  try {
    // Back to the grant this one stood in for, or to the small grant of a call made outside any
    // (the library's own "no limit" is never the program's).
    if (outer_) outer_->apply();
    else codec_.setThreadLimits(kSmallGrant, nullptr, nullptr);
  } catch (...) {
  }
}

void CodecGrant::apply() const {
  codec_.setThreadLimits(grant_, cancelled_ ? &askCancel : nullptr,
                         cancelled_ ? reinterpret_cast<const char*>(&cancelled_) : nullptr);
}

bool insideGrant() { return t_grant != nullptr; }

uint64_t smallGrant() { return kSmallGrant; }

uint64_t grantOf(uint64_t reserved) { return std::max(reserved, kSmallGrant); }

bool passedItsGrant(CodecLibrary& codec) {
  const char* error = codec.getLastError();
  return error && strncmp(error, RASTCORE_MORE_MEMORY, strlen(RASTCORE_MORE_MEMORY)) == 0;
}

uint64_t nextGrant(uint64_t grant, uint64_t whole) {
  const uint64_t total = ImageBudget::instance().total();
  const uint64_t wanted = whole ? std::max(whole, 4 * grant) : 8 * grant;
  return std::min(wanted, total);
}

}  // namespace zrk
