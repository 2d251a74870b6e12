// The table of pending approvals: at most one per server profile, each with the sending
// end of its waiting call's decision queue, and the flags that stop or short-circuit them.
// Free of the page and of the wait: who decides sends through the table, who waits reads
// its queue (approval_wait.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/async_queue.hpp"
#include "mcp/audit.hpp"
#include "mcp/events.hpp"

namespace brivex::mcp {

// What the user (or the bridge on the user's behalf) decided about one batch.
struct ApprovalDecision {
  // Same values, same order, as the page's "approved", "rejected", "expired", "cancelled".
  using Kind = ApprovalClosedEvent::Decision;

  Kind kind = Kind::Cancelled;
  // Only for Rejected: the page's text as it came, absent when the user gave none.
  std::optional<std::string> reason;

  [[nodiscard]] static ApprovalDecision approved() { return {Kind::Approved, std::nullopt}; }
  [[nodiscard]] static ApprovalDecision rejected(std::optional<std::string> reason) {
    return {Kind::Rejected, std::move(reason)};
  }
  [[nodiscard]] static ApprovalDecision expired() { return {Kind::Expired, std::nullopt}; }
  [[nodiscard]] static ApprovalDecision cancelled() { return {Kind::Cancelled, std::nullopt}; }

  friend bool operator==(const ApprovalDecision&, const ApprovalDecision&) = default;
};

// The text a call ends with after a decision other than Approved: "rejected by the user"
// (with ": " and the trimmed reason when one is left after trimming), "approval timed
// out", "cancelled: the server was disconnected". Empty for Approved.
[[nodiscard]] std::string decision_text(const ApprovalDecision& decision);
// Approved, Rejected, Expired or Cancelled, after the decision's kind.
[[nodiscard]] AuditOutcome decision_outcome(const ApprovalDecision& decision) noexcept;

// One waiting call's decisions: it holds at most one, and once closed without one the
// waiting side reads Cancelled.
using DecisionQueue = AsyncQueue<ApprovalDecision>;

[[nodiscard]] std::shared_ptr<DecisionQueue> make_decision_queue();

// The sending end of one waiting call's decision queue. Sends at most once; dropped
// without sending, it closes the queue.
class ApprovalSender {
 public:
  explicit ApprovalSender(std::shared_ptr<DecisionQueue> queue) : queue_(std::move(queue)) {}
  ApprovalSender(ApprovalSender&&) noexcept = default;
  ApprovalSender& operator=(ApprovalSender&& other) noexcept;
  ApprovalSender(const ApprovalSender&) = delete;
  ApprovalSender& operator=(const ApprovalSender&) = delete;
  ~ApprovalSender();

  // Hands `decision` to the waiting call; dropped when that call has already ended.
  void send(ApprovalDecision decision) &&;

 private:
  std::shared_ptr<DecisionQueue> queue_;
};

struct PendingApproval {
  std::uint64_t id = 0;
  ApprovalSender sender;
  // The request as the page was shown it, once it has been.
  std::optional<ApprovalRequestedEvent> shown;
};

// How long a request waits for the user. Shorter values are for tests.
struct ApprovalTimings {
  std::chrono::milliseconds wait{std::chrono::seconds(60)};
};

// The approvals' record, one per process. The pending table and both flags change only
// with `mutex` held; the flags are atomic so that a status report can read `auto_approve`
// without it. The lock is never held while a decision is sent or an event goes out.
struct ApprovalState {
  std::mutex mutex;
  std::atomic<bool> server_stopped{false};
  std::atomic<bool> auto_approve{false};
  // Set before the first request; never changed while requests wait.
  ApprovalTimings timings;

  // What became of a request at the table.
  struct Admission {
    enum class Kind : std::uint8_t { Stopped, AlreadyPending, Automatic, Waiting };
    Kind kind = Kind::Stopped;
    std::uint64_t id = 0;  // Automatic and Waiting only
  };
  // Under the lock: refused when stopped or when `profile` already waits; otherwise takes
  // the next id (from 1), and unless automatic approval is on, enters `sender` for
  // `profile`. A sender that is not entered is dropped.
  [[nodiscard]] Admission admit(const std::string& profile, ApprovalSender sender);

  // The server stops: refuses new requests, switches automatic approval off and cancels
  // every pending approval.
  void stop();
  // A server has started: requests are accepted again. Automatic approval is unchanged.
  void restart();
  // Switches automatic approval (also while stopped); switched on, it approves every
  // pending approval.
  void set_auto_approve(bool enabled);
  // The profile's connection or the profile itself went away: its pending approval, if
  // any, is cancelled.
  void withdraw(const std::string& profile);
  // Drops the profile's entry only when it is the approval `id`, so that a finished call
  // never removes a newer request for the same profile.
  void remove_if_id(const std::string& profile, std::uint64_t id);
  // Takes the approval `id` out and sends it `decision`; false when no approval has that
  // id (already decided, expired or cancelled).
  bool decide(std::uint64_t id, ApprovalDecision decision);
  // Notes that the page has been shown `request` for the approval of its id, if it still
  // waits.
  void mark_shown(ApprovalRequestedEvent request);
  // The requests the page has been shown for the approvals that still wait, by id.
  [[nodiscard]] std::vector<ApprovalRequestedEvent> shown_requests();

 private:
  std::unordered_map<std::string, PendingApproval> pending_;
  std::uint64_t next_id_ = 1;
};

}  // namespace brivex::mcp
