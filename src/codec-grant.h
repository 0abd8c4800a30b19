// What ties the picture budget (image-budget.h) to the codec library's worker processes. A road
// that reserved its estimate runs its codec call with that reservation as the call's grant: the
// worker that runs it may take that much memory, and is ended if it takes more. The call is then
// run once more with the whole picture reserved (a reader that holds the whole picture whatever
// is asked of it), or, where even that is not known, with eight times its grant each run, up to
// the whole budget. So whatever a library does with a file, the program's processes together
// stay within the budget, and no estimate has to be right for the memory to be kept.
//
// The road's cancel check goes with the call too: a cancelled request's worker is stopped at
// once, and its processors are free for the next.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "src/codec-library.h"
#include "src/image-budget.h"

namespace zrk {

using CancelCheck = std::function<bool()>;

// The calling thread's codec calls run with `grant` bytes and `cancelled` (may be empty) while
// this lives. It keeps its own copy of the check: the library asks it until the grant ends, and
// a caller's check is often a temporary.
class CodecGrant {
 public:
  CodecGrant(CodecLibrary& codec, uint64_t grant, const CancelCheck& cancelled);
  ~CodecGrant();
  CodecGrant(const CodecGrant&) = delete;
  CodecGrant& operator=(const CodecGrant&) = delete;

 private:
  void apply() const;

  CodecLibrary& codec_;
  const uint64_t grant_;
  const CancelCheck cancelled_;
  const CodecGrant* const outer_;  // the grant this one stands in for on the thread, if any
};

// Whether the calling thread is within a CodecGrant.
bool insideGrant();
// What a codec call made outside any grant may take.
uint64_t smallGrant();

// The grant of a call whose road reserved `reserved` bytes: those, or the library's default for a
// road too small to reserve anything.
uint64_t grantOf(uint64_t reserved);
// Whether the thread's last codec call failed for passing its grant.
bool passedItsGrant(CodecLibrary& codec);
// What to reserve for the next run of a call that passed `grant`: `whole` (the whole picture's
// estimate), at least four times the grant, at most the budget. Where the whole is not known
// (`whole` 0: an info read, a conversion whose reader's needs nobody can tell), eight times the
// grant, at most the budget: such a call climbs to what it needs (64 MB, 512 MB, 4 GB, ...), and
// the rest of the budget stays for the other pictures. (Taking the whole budget at once held every
// other road back for as long as the call ran: a slow neighbour's info read kept the tiles of
// the picture on screen waiting.)
uint64_t nextGrant(uint64_t grant, uint64_t whole);

// Runs `call` (one codec call, whose result is null, false or 0 on failure) under the grant of
// `reserved` and `cancelled`; if its worker passed the grant, gives `reserved` back, reserves
// nextGrant(...) in its place (waiting as any reservation does; a cancel meanwhile returns the
// failure as it stands) and runs it once more: once where `whole` is known, as often as the
// grant can still grow where it is not.
template <typename Call>
auto runGranted(CodecLibrary& codec, ImageBudget::Reservation& reserved, uint64_t whole,
                const CancelCheck& cancelled, Call&& call) -> decltype(call()) {
  const uint64_t budget = ImageBudget::instance().total();
  uint64_t grant = grantOf(reserved.bytes());
  for (int run = 0;; ++run) {
    {
      CodecGrant granted(codec, grant, cancelled);
      auto result = call();
      if (result || !passedItsGrant(codec) || grant >= budget || (whole && run > 0)) return result;
    }
    const uint64_t next = nextGrant(grant, whole);
    if (next <= grant) return decltype(call()){};
    reserved.release();
    std::optional<ImageBudget::Reservation> more = ImageBudget::instance().reserve(next, cancelled);
    if (!more) return decltype(call()){};
    reserved = std::move(*more);
    grant = next;
  }
}

// The same for a call that reserved nothing before (an info or page-count read, made to know what
// to reserve).
template <typename Call>
auto runGranted(CodecLibrary& codec, uint64_t whole, const CancelCheck& cancelled, Call&& call)
    -> decltype(call()) {
  ImageBudget::Reservation none;
  return runGranted(codec, none, whole, cancelled, std::forward<Call>(call));
}

}  // namespace zrk
