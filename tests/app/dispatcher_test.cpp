#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace brivex::app
