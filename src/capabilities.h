#pragma once
// What the UI may call of the shell's services, fixed at build time.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "shell/bridge.h"

namespace velmora {

struct Grant {
  std::string_view service;
  std::string_view command;
};

std::span<const Grant> granted_commands();

// Address patterns an argument must match: open_url's `url`, open_path's `path`.
struct Scope {
  std::string_view service;
  std::string_view command;
  std::string_view argument;
  std::vector<std::string> patterns;
};
std::vector<Scope> scopes(const Settings& settings);

// The permission check run before any service command: granted, and every
// scoped argument matches one of its patterns.
shell::Authorizer make_authorizer(const Settings& settings);

}  // namespace velmora
