#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace brivex::app {
namespace {

TEST(CommandErrorTest, KeysInOrderAndFingerprintOnlyForHostKeys) {
  EXPECT_EQ(
      serialize_command_error(AppError::host_key_changed("SHA256:abc")).dump(),
      R"({"kind":"HostKeyChanged","message":"La clave del servidor ha cambiado (SHA256:abc). )"
      R"(Puede ser una reinstalación o un ataque. Conexión bloqueada.","fingerprint":"SHA256:abc"})");
  EXPECT_EQ(
      serialize_command_error(AppError::host_key_unknown("SHA256:x")).dump(),
      R"({"kind":"HostKeyUnknown","message":"Primera conexión a este servidor. Huella: SHA256:x",)"
      R"("fingerprint":"SHA256:x"})");
  EXPECT_EQ(
      serialize_command_error(AppError::agent_empty()).dump(),
      R"({"kind":"AgentEmpty","message":"El agente SSH no tiene claves cargadas. Ejecuta: ssh-add"})");
  EXPECT_EQ(serialize_command_error(AppError::terminal_not_found(7)).dump(),
            R"({"kind":"TerminalNotFound","message":"La terminal ya no existe"})");
}

// The table's commands and their arguments' keys are the list the page's wrappers are held
// to as well (tests/contract/commands.json, ui/src/lib/contract.test.ts).
TEST(DispatcherTest, TheTableIsTheCommandListThePageIsHeldTo) {
  std::ifstream file{std::string{BRIVEX_CONTRACT_DIR} + "/commands.json"};
  ASSERT_TRUE(file) << "the command list is missing";
  const auto listed = nlohmann::ordered_json::parse(file).at("commands");
  std::vector<std::string> in_table;
  for (const auto& command : command_keys()) {
    const std::string name{command.name};
    in_table.push_back(name);
    ASSERT_TRUE(listed.contains(name)) << name << " is not in the list";
    EXPECT_EQ(
        nlohmann::ordered_json(std::vector<std::string>(command.keys.begin(), command.keys.end())),
        listed.at(name))
        << name;
  }
  std::vector<std::string> in_list;
  for (const auto& [name, keys] : listed.items()) in_list.push_back(name);
  EXPECT_EQ(in_table, in_list) << "the same commands, in the table's order";
}

}  // namespace
}  // namespace brivex::app
