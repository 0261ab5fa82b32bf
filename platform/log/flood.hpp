#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

// The bound on the log lines that clients can cause. A peer that sends bad requests as fast as
// it can would otherwise write a WARN line each, and the lines that matter would drown in the
// journal, which drops a service's lines past its own rate limit. Lines that no request causes
// (start-up, stop, the limits' episodes) are never held back, nor are DEBUG and INFO lines.
namespace vantrel::log {

// FloodLines is how many WARN and ERROR lines of one message text requests may write in a
// second; past that they are counted, and one WARN "Log lines suppressed" (message, count)
// tells each second's count once the second is over.
inline constexpr std::uint64_t FloodLines = 20;

// RequestScope marks the lines its thread writes while it lives as caused by a request. Scopes
// nest. It allocates nothing and never throws. A handler that waits (on a write) keeps its
// scope, so lines of other connections' code on the thread meanwhile count as a request's too:
// the WARN and ERROR lines of the server's own, written there, are in an OutsideRequest.
class RequestScope {
 public:
  RequestScope() noexcept;
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;
};

// OutsideRequest marks the lines its thread writes while it lives as caused by no request,
// inside a RequestScope too: a limit's episode line written while a request's handler waits on
// the same thread, or by the handler that starts the episode.
class OutsideRequest {
 public:
  OutsideRequest() noexcept;
  ~OutsideRequest();
  OutsideRequest(const OutsideRequest&) = delete;
  OutsideRequest& operator=(const OutsideRequest&) = delete;

 private:
  int saved_;
};

namespace internal {

// InRequest is true inside a RequestScope.
bool InRequest() noexcept;

// Admit says whether a WARN or ERROR line of message, written inside a RequestScope, is
// written; when it is not, the summary for it is on its way.
bool Admit(std::string_view message) noexcept;

// FloodGate counts lines per message text in windows of a second that start at a window's
// first line. It holds a fixed table and allocates nothing; a message text is told apart by
// its first MessageBytes bytes, and once the table is full, lines of new texts pass uncounted.
// Safe for concurrent use.
class FloodGate {
 public:
  static constexpr std::size_t Slots = 256;
  static constexpr std::size_t MessageBytes = 120;
  static constexpr std::int64_t WindowMs = 1000;

  // Admit counts a line of message at nowMs (a monotonic clock in milliseconds): Write, or
  // Hold for a line past FloodLines in its window (FirstHeld for the first such line).
  enum class Verdict { Write, Hold, FirstHeld };
  Verdict Admit(std::string_view message, std::int64_t nowMs) noexcept;

  // Due is one message's count of lines held back in windows now over.
  struct Due {
    std::array<char, MessageBytes> text;
    std::size_t length;
    std::uint64_t count;
    std::string_view Message() const { return {text.data(), length}; }
  };
  // TakeDue fills out with the counts of windows over at nowMs and forgets them; it returns how
  // many it filled. pending is set when lines are being held back in a window still open.
  std::size_t TakeDue(std::int64_t nowMs, std::array<Due, Slots>& out, bool& pending) noexcept;

 private:
  struct Slot {
    std::array<char, MessageBytes> text{};
    std::size_t length = 0;  // 0: free
    std::int64_t windowStart = 0;
    std::uint64_t written = 0;     // in the open window
    std::uint64_t suppressed = 0;  // in the open window
    std::uint64_t due = 0;         // held back in windows over, not yet told
  };

  std::mutex mu_;
  std::array<Slot, Slots> slots_{};
};

}  // namespace internal
}  // namespace vantrel::log
