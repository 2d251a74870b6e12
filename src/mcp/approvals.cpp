#include "mcp/approvals.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "core/unicode.hpp"
#include "mcp/server_state.hpp"
#include "mcp/tools.hpp"

namespace brivex::mcp {

namespace asio = boost::asio;

// How one wait ended: a decision, or the caller gave up on it (`interrupted`).
struct WaitEnding {
  ApprovalDecision decision;
  bool interrupted = false;
};

// The one-shot channel between the deciders and one waiting call. The first ending that
// arrives is the only one: later ones are dropped, whatever the race.
class DecisionSlot {
 public:
  // False when an ending was already there.
  bool settle(WaitEnding ending) {
    std::function<void()> wake;
    {
      std::lock_guard lock{mutex_};
      if (ending_) return false;
      ending_ = std::move(ending);
      wake = std::move(wake_);
    }
    if (wake) wake();
    return true;
  }

  // Runs `wake` once an ending is there; at once when it is already.
  void on_settled(std::function<void()> wake) {
    {
      std::lock_guard lock{mutex_};
      if (!ending_) {
        wake_ = std::move(wake);
        return;
      }
    }
    wake();
  }

  [[nodiscard]] bool settled() {
    std::lock_guard lock{mutex_};
    return ending_.has_value();
  }

  // Only once settled.
  [[nodiscard]] WaitEnding ending() {
    std::lock_guard lock{mutex_};
    return *ending_;
  }

 private:
  std::mutex mutex_;
  std::optional<WaitEnding> ending_;
  std::function<void()> wake_;
};

namespace {

// Completes once `slot` has its ending. A cancellation of the awaiting operation (the
// coroutine's own cancellation) counts as giving up.
template <class Token>
auto async_settled(const std::shared_ptr<DecisionSlot>& slot, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [slot](auto handler) {
        auto cancellation = asio::get_associated_cancellation_slot(handler);
        if (cancellation.is_connected()) {
          cancellation.assign([weak = std::weak_ptr<DecisionSlot>(slot)](asio::cancellation_type) {
            if (auto s = weak.lock()) s->settle({ApprovalDecision::cancelled(), true});
          });
        }
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        slot->on_settled([shared] {
          auto executor = asio::get_associated_executor(*shared);
          asio::post(executor, [shared] {
            asio::get_associated_cancellation_slot(*shared).clear();
            (*shared)();
          });
        });
      },
      token);
}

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
  ApprovalGuard(std::shared_ptr<ToolContext> context, std::string profile, std::uint64_t id)
      : context_(std::move(context)), profile_(std::move(profile)), id_(id) {}
  ApprovalGuard(const ApprovalGuard&) = delete;
  ApprovalGuard& operator=(const ApprovalGuard&) = delete;
  ~ApprovalGuard() {
    if (!armed_) return;
    context_->approvals.remove_if_id(profile_, id_);
    (void)context_->send_event(ApprovalClosedEvent{id_, ApprovalClosedEvent::Decision::Cancelled});
  }
  void disarm() { armed_ = false; }

 private:
  std::shared_ptr<ToolContext> context_;
  std::string profile_;
  std::uint64_t id_;
  bool armed_ = true;
};

// Every `interval`, asks whether the assistant's connection still lives; once it does not,
// withdraws the profile's approval and tells the page. Ends with the wait.
asio::awaitable<void> liveness_watch(std::shared_ptr<ToolContext> context, std::string profile,
                                     std::shared_ptr<DecisionSlot> slot,
                                     std::shared_ptr<asio::steady_timer> timer,
                                     std::chrono::milliseconds interval,
                                     std::function<bool()> alive) {
  for (;;) {
    boost::system::error_code ec;
    timer->expires_after(interval);
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || slot->settled()) co_return;
    if (alive()) continue;
    context->approvals.withdraw(profile);
    (void)context->send_event(ConnectionEvent{profile, false});
    co_return;
  }
}

// The wait itself, on a strand of its own: the timers, the watch and the wake-up never
// run at the same time.
asio::awaitable<Expected<ApprovalResult, ApprovalError>> wait_for_decision(
    std::shared_ptr<ToolContext> context, std::string profile, std::uint64_t id,
    std::shared_ptr<DecisionSlot> slot, ApprovalTimings timings, std::function<bool()> alive) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto executor = co_await asio::this_coro::executor;
  ApprovalGuard guard{context, profile, id};

  asio::steady_timer expiry{executor};
  expiry.expires_after(timings.wait);
  expiry.async_wait([weak = std::weak_ptr<DecisionSlot>(slot)](boost::system::error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->settle({ApprovalDecision::expired(), false});
  });
  auto watch = std::make_shared<asio::steady_timer>(executor);
  if (alive) {
    asio::co_spawn(
        executor, liveness_watch(context, profile, slot, watch, timings.liveness, std::move(alive)),
        asio::detached);
  }

  co_await async_settled(slot, asio::use_awaitable);
  expiry.cancel();
  watch->cancel();

  WaitEnding ending = slot->ending();
  guard.disarm();
  context->approvals.remove_if_id(profile, id);
  (void)context->send_event(ApprovalClosedEvent{id, ending.decision.kind});
  if (ending.interrupted) co_return fail(ApprovalError::Interrupted);
  co_return ApprovalResult{id, std::move(ending.decision)};
}

bool has_subscriber(ToolContext& context) {
  std::lock_guard lock{context.subscriber_mutex};
  return static_cast<bool>(context.subscriber);
}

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

std::string decision_text(const ApprovalDecision& decision) {
  using Kind = ApprovalDecision::Kind;
  switch (decision.kind) {
    case Kind::Approved: return {};
    case Kind::Rejected: {
      const std::string valid = decision.reason ? to_valid_utf8(*decision.reason) : std::string{};
      const std::string_view reason = trim(valid);
      if (reason.empty()) return "rejected by the user";
      return "rejected by the user: " + std::string{reason};
    }
    case Kind::Expired: return "approval timed out";
    case Kind::Cancelled: return "cancelled: the server was disconnected";
  }
  return {};
}

AuditOutcome decision_outcome(const ApprovalDecision& decision) noexcept {
  using Kind = ApprovalDecision::Kind;
  switch (decision.kind) {
    case Kind::Approved: return AuditOutcome::Approved;
    case Kind::Rejected: return AuditOutcome::Rejected;
    case Kind::Expired: return AuditOutcome::Expired;
    case Kind::Cancelled: return AuditOutcome::Cancelled;
  }
  return AuditOutcome::Cancelled;
}

ApprovalSender& ApprovalSender::operator=(ApprovalSender&& other) noexcept {
  if (this != &other) {
    if (slot_) slot_->settle({ApprovalDecision::cancelled(), false});
    slot_ = std::move(other.slot_);
  }
  return *this;
}

ApprovalSender::~ApprovalSender() {
  // A channel closed without a decision reads as Cancelled on the waiting side.
  if (slot_) slot_->settle({ApprovalDecision::cancelled(), false});
}

void ApprovalSender::send(ApprovalDecision decision) && {
  if (!slot_) return;
  auto slot = std::move(slot_);
  slot->settle({std::move(decision), false});
}

ApprovalState::Admission ApprovalState::admit(const std::string& profile,
                                              std::atomic<std::uint64_t>& ids,
                                              ApprovalSender sender) {
  std::lock_guard lock{mutex};
  if (server_stopped) return {Admission::Kind::Stopped, 0};
  if (auto_approve) return {Admission::Kind::Automatic, ids.fetch_add(1)};
  if (pending_.contains(profile)) return {Admission::Kind::AlreadyPending, 0};
  const std::uint64_t id = ids.fetch_add(1);
  pending_.emplace(profile, PendingApproval{id, std::move(sender)});
  return {Admission::Kind::Waiting, id};
}

void ApprovalState::stop() {
  std::unordered_map<std::string, PendingApproval> taken;
  {
    std::lock_guard lock{mutex};
    server_stopped = true;
    auto_approve = false;
    taken.swap(pending_);
  }
  for (auto& [profile, entry] : taken) std::move(entry.sender).send(ApprovalDecision::cancelled());
}

void ApprovalState::restart() {
  std::lock_guard lock{mutex};
  server_stopped = false;
}

void ApprovalState::set_auto_approve(bool enabled) {
  std::unordered_map<std::string, PendingApproval> taken;
  {
    std::lock_guard lock{mutex};
    auto_approve = enabled;
    if (enabled) taken.swap(pending_);
  }
  for (auto& [profile, entry] : taken) std::move(entry.sender).send(ApprovalDecision::approved());
}

void ApprovalState::withdraw(const std::string& profile) {
  std::optional<PendingApproval> taken;
  {
    std::lock_guard lock{mutex};
    auto node = pending_.extract(profile);
    if (node) taken.emplace(std::move(node.mapped()));
  }
  if (taken) std::move(taken->sender).send(ApprovalDecision::cancelled());
}

void ApprovalState::remove_if_id(const std::string& profile, std::uint64_t id) {
  std::optional<PendingApproval> dropped;  // closed after unlocking
  std::lock_guard lock{mutex};
  const auto it = pending_.find(profile);
  if (it == pending_.end() || it->second.id != id) return;
  dropped.emplace(std::move(it->second));
  pending_.erase(it);
}

bool ApprovalState::decide(std::uint64_t id, ApprovalDecision decision) {
  std::optional<PendingApproval> taken;
  {
    std::lock_guard lock{mutex};
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->second.id != id) continue;
      taken.emplace(std::move(it->second));
      pending_.erase(it);
      break;
    }
  }
  if (!taken) return false;
  std::move(taken->sender).send(std::move(decision));
  return true;
}

asio::awaitable<Expected<ApprovalResult, ApprovalError>> request_approval(
    std::shared_ptr<ToolContext> context, ApprovalRequest request,
    std::shared_ptr<CancelToken> cancel, std::function<bool()> connection_alive) {
  // A cancellation of this wait is an answer (Interrupted), never an exception, whichever
  // suspension point it reaches.
  co_await asio::this_coro::throw_if_cancelled(false);
  if (cancel && cancel->fired()) co_return fail(ApprovalError::Interrupted);
  if (!has_subscriber(*context)) co_return fail(ApprovalError::Unavailable);

  const ApprovalTimings timings = context->approvals.timings;
  auto slot = std::make_shared<DecisionSlot>();
  const auto admission =
      context->approvals.admit(request.profile, context->next_approval_id, ApprovalSender{slot});
  using Kind = ApprovalState::Admission::Kind;
  switch (admission.kind) {
    case Kind::Stopped: co_return fail(ApprovalError::Stopped);
    case Kind::AlreadyPending: co_return fail(ApprovalError::AlreadyPending);
    case Kind::Automatic:
      // Nobody waits: the page learns of the batch and of its approval back to back.
      (void)context->send_event(requested_event(admission.id, request, true));
      (void)context->send_event(
          ApprovalClosedEvent{admission.id, ApprovalClosedEvent::Decision::Approved});
      co_return ApprovalResult{admission.id, ApprovalDecision::approved()};
    case Kind::Waiting: break;
  }

  if (!context->send_event(requested_event(admission.id, request, false))) {
    // The page never saw it: withdrawn without an approvalClosed.
    context->approvals.remove_if_id(request.profile, admission.id);
    co_return fail(ApprovalError::Unavailable);
  }
  if (cancel) {
    cancel->on_fire([weak = std::weak_ptr<DecisionSlot>(slot)] {
      if (auto s = weak.lock()) s->settle({ApprovalDecision::cancelled(), true});
    });
  }
  // A cancellation that reached this coroutine before the wait could hear it is kept in
  // its state only: hand it to the slot so the wait closes at once.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    slot->settle({ApprovalDecision::cancelled(), true});
  }
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand,
      wait_for_decision(context, request.profile, admission.id, std::move(slot), timings,
                        std::move(connection_alive)),
      asio::use_awaitable);
}

void answer(ToolContext& context, std::uint64_t id, bool approved,
            std::optional<std::string> reason) {
  (void)context.approvals.decide(
      id, approved ? ApprovalDecision::approved() : ApprovalDecision::rejected(std::move(reason)));
}

std::string mcp_login_user(const profiles::Profile& profile) {
  if (profile.mcp_user && !is_blank(*profile.mcp_user)) {
    return std::string{trim(*profile.mcp_user)};
  }
  return profile.user;
}

std::optional<std::string> recheck_after_approval(const ToolContext& context,
                                                  const std::string& profile,
                                                  const std::string& login_user, bool elevated) {
  const auto profiles = load_profiles_for_mcp(context.profiles_path);
  const profiles::Profile* found = nullptr;
  if (profiles) {
    for (const auto& candidate : *profiles) {
      if (candidate.name == profile) {
        found = &candidate;
        break;
      }
    }
  }
  if (found == nullptr || !found->mcp_enabled) {
    return "not run: the server is no longer available to Claude (its settings changed)";
  }
  if (mcp_login_user(*found) != login_user) {
    return "not run: Claude's login user for this server changed";
  }
  if (elevated && !found->allow_elevated) {
    return "not run: elevated commands are no longer allowed on this server";
  }
  return std::nullopt;
}

}  // namespace brivex::mcp
