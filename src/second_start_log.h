#pragma once
// The line the host writes when a later start hands over its arguments: the
// tokens of sign-in links left out, every argument escaped so that it cannot
// forge or break log lines.
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// A link of the app's scheme without its `access` and `refresh` query
// parameters. Keys are compared as the UI's URL parser reads them (tab and
// line breaks dropped, "+" as a space, percent-escapes decoded), so an
// encoded or repeated key cannot carry a token past the filter. Other
// arguments are returned unchanged.
std::string redact_link(std::string_view arg);
// `text` with backslash, double quote and control characters (C0, DEL, C1)
// escaped: \\ \" \n \r \t, others as \u{XX}.
std::string escape_for_log(std::string_view text);
// "A new app instance was opened with [...] and the deep link event was already triggered"
std::string second_instance_line(const std::vector<std::string>& args);

}  // namespace velmora
