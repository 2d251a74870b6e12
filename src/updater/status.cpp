#include "updater/status.hpp"

namespace brivex::updater {

nlohmann::ordered_json to_json(const UpdateStatus& status) {
  using Phase = UpdateStatus::Phase;
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  switch (status.phase) {
    case Phase::Checking: json["phase"] = "checking"; break;
    case Phase::UpToDate: json["phase"] = "upToDate"; break;
    case Phase::Offline: json["phase"] = "offline"; break;
    case Phase::Downloading:
      json["phase"] = "downloading";
      json["version"] = status.version;
      json["percent"] = status.percent ? nlohmann::ordered_json(*status.percent) : nullptr;
      break;
    case Phase::Installing:
      json["phase"] = "installing";
      json["version"] = status.version;
      break;
  }
  return json;
}

}  // namespace brivex::updater
