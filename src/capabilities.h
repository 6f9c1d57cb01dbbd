#pragma once
// What the UI may call of the shell's services, fixed at build time.
#include <span>
#include <string_view>

#include "shell/bridge.h"

namespace velmora {

struct Grant {
  std::string_view service;
  std::string_view command;
};

std::span<const Grant> granted_commands();
// The permission check run before any service command.
shell::Authorizer make_authorizer();

}  // namespace velmora
