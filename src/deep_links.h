#pragma once
// What the host makes of a second start: one line on standard output, with
// the tokens of a sign-in link left out.
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// A link of the app's scheme without the values of `access` and `refresh`.
std::string redact_link(std::string_view arg);
// "A new app instance was opened with [...] and the deep link event was already triggered"
std::string second_instance_line(const std::vector<std::string>& args);

}  // namespace velmora
