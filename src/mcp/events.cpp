#include "mcp/events.hpp"

namespace brivex::mcp {
namespace {

using Json = nlohmann::ordered_json;

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

std::string_view decision_name(ApprovalClosedEvent::Decision d) {
  switch (d) {
    case ApprovalClosedEvent::Decision::Approved: return "approved";
    case ApprovalClosedEvent::Decision::Rejected: return "rejected";
    case ApprovalClosedEvent::Decision::Expired: return "expired";
    case ApprovalClosedEvent::Decision::Cancelled: break;
  }
  return "cancelled";
}

struct ToJson {
  Json operator()(const ApprovalRequestedEvent& e) const {
    Json j = Json::object();
    j["type"] = "approvalRequested";
    j["id"] = e.id;
    j["profile"] = e.profile;
    j["user"] = e.user;
    j["cwd"] = or_null(e.cwd);
    j["commands"] = e.commands;
    j["elevated"] = e.elevated;
    j["timeoutSecs"] = e.timeout_secs;
    j["auto"] = e.automatic;
    return j;
  }
  Json operator()(const ApprovalClosedEvent& e) const {
    Json j = Json::object();
    j["type"] = "approvalClosed";
    j["id"] = e.id;
    j["decision"] = decision_name(e.decision);
    return j;
  }
  Json operator()(const OutputEvent& e) const {
    Json j = Json::object();
    j["type"] = "output";
    j["id"] = e.id;
    j["index"] = e.index;
    j["chunk"] = e.chunk;
    j["stderr"] = e.stderr_stream;
    return j;
  }
  Json operator()(const CallEvent& e) const {
    Json j = Json::object();
    j["type"] = "call";
    j["id"] = e.id;
    j["at"] = e.at;
    j["tool"] = e.tool;
    j["profile"] = or_null(e.profile);
    j["summary"] = e.summary;
    write_outcome_field(j, e.outcome);
    j["durationMs"] = e.duration_ms;
    j["detail"] = or_null(e.detail);
    j["approvalId"] = or_null(e.approval_id);
    return j;
  }
  Json operator()(const ConnectionEvent& e) const {
    Json j = Json::object();
    j["type"] = "connection";
    j["profile"] = e.profile;
    j["open"] = e.open;
    return j;
  }
  Json operator()(const ServerEvent& e) const {
    Json j = Json::object();
    j["type"] = "server";
    j["running"] = e.running;
    j["port"] = e.port;
    j["error"] = or_null(e.error);
    return j;
  }
};

}  // namespace

nlohmann::ordered_json to_json(const McpEvent& event) { return std::visit(ToJson{}, event); }

}  // namespace brivex::mcp
