#pragma once
#include <string_view>

namespace shell {

// Whole-text glob match for permission scopes. "**" matches anything; "*"
// matches anything but "/", except at the very end of the pattern, where it
// also matches "/" (so "https://*" admits every https address); "?" matches
// one character other than "/". Every other character matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace shell
