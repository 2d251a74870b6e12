// The user's approvals of the assistant's command batches: the table of pending approvals
// (at most one per server profile), the flags that stop or short-circuit them, the request
// and its timed wait on the side of run_command, and the page's answer.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"
#include "mcp/audit.hpp"
#include "mcp/cancel.hpp"
#include "mcp/events.hpp"
#include "profiles/profile.hpp"

namespace brivex::mcp {

struct ToolContext;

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

// Why a request ended without a decision.
enum class ApprovalError : std::uint8_t {
  AlreadyPending,  // another batch of this profile waits for the user
  Unavailable,     // no page to show the request to, or it refused the request
  Stopped,         // the MCP server is stopped
  Interrupted,     // the request's cancellation token fired (or the wait was cancelled)
};

// "another approval is pending on this server, retry later", "Brivex cannot show the
// approval right now", "cancelled: the Brivex MCP server is stopped", "cancelled: the
// request was cancelled or the Brivex MCP server stopped".
[[nodiscard]] std::string_view approval_error_text(ApprovalError error) noexcept;
// Error for AlreadyPending and Unavailable, Cancelled for the other two.
[[nodiscard]] AuditOutcome approval_error_outcome(ApprovalError error) noexcept;

// The text a call ends with after a decision other than Approved: "rejected by the user"
// (with ": " and the trimmed reason when one is left after trimming), "approval timed
// out", "cancelled: the server was disconnected". Empty for Approved.
[[nodiscard]] std::string decision_text(const ApprovalDecision& decision);
// Approved, Rejected, Expired or Cancelled, after the decision's kind.
[[nodiscard]] AuditOutcome decision_outcome(const ApprovalDecision& decision) noexcept;

class DecisionSlot;

// The sending end of one waiting call's decision channel. Sends at most once; dropped
// without sending, the waiting call sees Cancelled.
class ApprovalSender {
 public:
  explicit ApprovalSender(std::shared_ptr<DecisionSlot> slot) : slot_(std::move(slot)) {}
  ApprovalSender(ApprovalSender&&) noexcept = default;
  ApprovalSender& operator=(ApprovalSender&& other) noexcept;
  ApprovalSender(const ApprovalSender&) = delete;
  ApprovalSender& operator=(const ApprovalSender&) = delete;
  ~ApprovalSender();

  // Hands `decision` to the waiting call; dropped when that call has already ended.
  void send(ApprovalDecision decision) &&;

 private:
  std::shared_ptr<DecisionSlot> slot_;
};

struct PendingApproval {
  std::uint64_t id = 0;
  ApprovalSender sender;
};

// How long a request waits for the user, and how often its wait looks at the assistant's
// connection. Shorter values are for tests.
struct ApprovalTimings {
  std::chrono::milliseconds wait{std::chrono::seconds(60)};
  std::chrono::milliseconds liveness{std::chrono::seconds(1)};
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
  // the next id from `ids`, and unless automatic approval is on, enters `sender` for
  // `profile`. A sender that is not entered is dropped.
  [[nodiscard]] Admission admit(const std::string& profile, std::atomic<std::uint64_t>& ids,
                                ApprovalSender sender);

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

 private:
  std::unordered_map<std::string, PendingApproval> pending_;
};

// One batch as run_command asks for it; these become the fields of `approvalRequested`.
struct ApprovalRequest {
  std::string profile;
  std::string user;  // the login user of the assistant's connection
  std::optional<std::string> cwd;
  std::vector<std::string> commands;  // exactly as the assistant sent them
  bool elevated = false;
  std::uint32_t timeout_secs = 120;
};

struct ApprovalResult {
  std::uint64_t id = 0;
  ApprovalDecision decision;
};

// Asks the page to approve `request` and waits for the decision, for at most the
// state's `timings.wait` (then Expired). While it waits, and when `connection_alive` is
// given, that probe is asked every `timings.liveness`; once it answers false, the
// profile's approval is withdrawn (Cancelled) and the page is told the connection closed.
// When `cancel` fires first, the approval is closed as cancelled and the result is
// Interrupted. Every request the page was shown ends with one `approvalClosed`.
[[nodiscard]] boost::asio::awaitable<Expected<ApprovalResult, ApprovalError>> request_approval(
    std::shared_ptr<ToolContext> context, ApprovalRequest request,
    std::shared_ptr<CancelToken> cancel, std::function<bool()> connection_alive);

// The page's answer to approval `id`: Approved (the reason is ignored) or Rejected with the
// reason unchanged. An id that no longer waits changes nothing. Never fails.
void answer(ToolContext& context, std::uint64_t id, bool approved,
            std::optional<std::string> reason);

// The assistant's login user for `profile`: its `mcp_user` trimmed when that is present and
// not blank, else its `user` unchanged.
[[nodiscard]] std::string mcp_login_user(const profiles::Profile& profile);

// Whether an approved batch may still run: the profile must still be open to the assistant
// with the same login user, and still allow elevation when that was asked. The refusal's
// text otherwise.
[[nodiscard]] std::optional<std::string> recheck_after_approval(const ToolContext& context,
                                                                const std::string& profile,
                                                                const std::string& login_user,
                                                                bool elevated);

}  // namespace brivex::mcp
