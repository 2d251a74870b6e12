#include "mcp/approvals.hpp"

#include <boost/asio/this_coro.hpp>
#include <utility>

namespace brivex::mcp {

namespace asio = boost::asio;

namespace {

ApprovalRequestedEvent requested_event(std::uint64_t id, const ApprovalRequest& request,
                                       bool automatic) {
  return ApprovalRequestedEvent{id,
                                request.profile,
                                request.user,
                                request.cwd,
                                request.commands,
                                request.elevated,
                                request.timeout_secs,
                                automatic};
}

// Closes a shown approval as cancelled when its waiting call is dropped before it could
// close it itself.
class ApprovalGuard {
 public:
  ApprovalGuard(std::shared_ptr<ApprovalState> approvals, std::shared_ptr<PageEvents> events,
                std::string profile, std::uint64_t id)
      : approvals_(std::move(approvals)),
        events_(std::move(events)),
        profile_(std::move(profile)),
        id_(id) {}
  ApprovalGuard(const ApprovalGuard&) = delete;
  ApprovalGuard& operator=(const ApprovalGuard&) = delete;
  ~ApprovalGuard() {
    if (!armed_) return;
    approvals_->remove_if_id(profile_, id_);
    (void)events_->send(ApprovalClosedEvent{id_, ApprovalClosedEvent::Decision::Cancelled});
  }
  void disarm() { armed_ = false; }

 private:
  std::shared_ptr<ApprovalState> approvals_;
  std::shared_ptr<PageEvents> events_;
  std::string profile_;
  std::uint64_t id_;
  bool armed_ = true;
};

}  // namespace

std::string_view approval_error_text(ApprovalError error) noexcept {
  switch (error) {
    case ApprovalError::AlreadyPending:
      return "another approval is pending on this server, retry later";
    case ApprovalError::Unavailable: return "Brivex cannot show the approval right now";
    case ApprovalError::Stopped: return "cancelled: the Brivex MCP server is stopped";
    case ApprovalError::Interrupted:
      return "cancelled: the request was cancelled or the Brivex MCP server stopped";
  }
  return {};
}

AuditOutcome approval_error_outcome(ApprovalError error) noexcept {
  switch (error) {
    case ApprovalError::AlreadyPending:
    case ApprovalError::Unavailable: return AuditOutcome::Error;
    case ApprovalError::Stopped:
    case ApprovalError::Interrupted: return AuditOutcome::Cancelled;
  }
  return AuditOutcome::Error;
}

asio::awaitable<Expected<ApprovalResult, ApprovalError>> request_approval(
    std::shared_ptr<ApprovalState> approvals, std::shared_ptr<PageEvents> events,
    ApprovalRequest request, std::shared_ptr<CancelToken> cancel, ConnectionEnd connection_end) {
  // A cancellation of this wait is an answer (Interrupted), never an exception, whichever
  // suspension point it reaches.
  co_await asio::this_coro::throw_if_cancelled(false);
  if (cancel && cancel->fired()) co_return fail(ApprovalError::Interrupted);
  if (!events->subscribed()) co_return fail(ApprovalError::Unavailable);

  const ApprovalTimings timings = approvals->timings;
  auto decisions = make_decision_queue();
  const auto admission = approvals->admit(request.profile, ApprovalSender{decisions});
  using Kind = ApprovalState::Admission::Kind;
  switch (admission.kind) {
    case Kind::Stopped: co_return fail(ApprovalError::Stopped);
    case Kind::AlreadyPending: co_return fail(ApprovalError::AlreadyPending);
    case Kind::Automatic:
      // Nobody waits: the page learns of the batch and of its approval back to back.
      (void)events->send(requested_event(admission.id, request, true));
      (void)events->send(
          ApprovalClosedEvent{admission.id, ApprovalClosedEvent::Decision::Approved});
      co_return ApprovalResult{admission.id, ApprovalDecision::approved()};
    case Kind::Waiting: break;
  }

  const std::string& profile = request.profile;
  if (!events->announce(requested_event(admission.id, request, false))) {
    // The page never saw it: withdrawn without an approvalClosed.
    approvals->remove_if_id(profile, admission.id);
    co_return fail(ApprovalError::Unavailable);
  }
  ApprovalGuard guard{approvals, events, profile, admission.id};
  auto outcome = co_await wait_for_decision(std::move(decisions), timings.wait, std::move(cancel),
                                            std::move(connection_end));
  guard.disarm();
  // Whatever ended the wait, a decider that comes later finds nothing.
  approvals->remove_if_id(profile, admission.id);
  using Ending = WaitOutcome::Kind;
  if (outcome.kind == Ending::ConnectionEnded) {
    (void)events->send(ConnectionEvent{profile, false});
  }
  const auto told = outcome.kind == Ending::Interrupted ? ApprovalClosedEvent::Decision::Cancelled
                                                        : outcome.decision.kind;
  (void)events->send(ApprovalClosedEvent{admission.id, told});
  if (outcome.kind == Ending::Interrupted) co_return fail(ApprovalError::Interrupted);
  co_return ApprovalResult{admission.id, std::move(outcome.decision)};
}

void answer(ApprovalState& approvals, std::uint64_t id, bool approved,
            std::optional<std::string> reason) {
  (void)approvals.decide(
      id, approved ? ApprovalDecision::approved() : ApprovalDecision::rejected(std::move(reason)));
}

}  // namespace brivex::mcp
