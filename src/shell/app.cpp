#include "app.h"

#include <cctype>

namespace shell {

std::string origin_of(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return "";
  auto end = url.find_first_of("/?#", sep + 3);
  auto origin = url.substr(0, end == std::string_view::npos ? url.size() : end);
  if (origin.size() == sep + 3) return "";
  std::string out(origin);
  for (size_t i = 0; i < sep; ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

}  // namespace shell
