#include "mcp/approval_table.hpp"

#include <algorithm>
#include <utility>

#include "core/unicode.hpp"

namespace brivex::mcp {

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

std::shared_ptr<DecisionQueue> make_decision_queue() { return std::make_shared<DecisionQueue>(1); }

ApprovalSender& ApprovalSender::operator=(ApprovalSender&& other) noexcept {
  if (this != &other) {
    if (queue_) queue_->close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

ApprovalSender::~ApprovalSender() {
  // A queue closed without a decision reads as Cancelled on the waiting side.
  if (queue_) queue_->close();
}

void ApprovalSender::send(ApprovalDecision decision) && {
  if (!queue_) return;
  auto queue = std::move(queue_);
  (void)queue->push(std::move(decision));
  queue->close();
}

ApprovalState::Admission ApprovalState::admit(const std::string& profile,

                                              ApprovalSender sender) {
  std::lock_guard lock{mutex};
  if (server_stopped) return {Admission::Kind::Stopped, 0};
  if (auto_approve) return {Admission::Kind::Automatic, next_id_++};
  if (pending_.contains(profile)) return {Admission::Kind::AlreadyPending, 0};
  const std::uint64_t id = next_id_++;
  pending_.emplace(profile, PendingApproval{id, std::move(sender), std::nullopt});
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

void ApprovalState::mark_shown(ApprovalRequestedEvent request) {
  std::lock_guard lock{mutex};
  const auto it = pending_.find(request.profile);
  if (it != pending_.end() && it->second.id == request.id) it->second.shown = std::move(request);
}

std::vector<ApprovalRequestedEvent> ApprovalState::shown_requests() {
  std::vector<ApprovalRequestedEvent> shown;
  {
    std::lock_guard lock{mutex};
    for (const auto& [profile, entry] : pending_) {
      if (entry.shown) shown.push_back(*entry.shown);
    }
  }
  std::sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return shown;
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

}  // namespace brivex::mcp
