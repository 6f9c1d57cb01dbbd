/*
 * Cuts the origin out of a URL, passes a start on to the GTK backend and writes log lines to
 * standard error.
 */
#include "app.h"

#include <cctype>
#include <cstdio>

#include "gtk/backend.h"

namespace shell {

std::string origin_of(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return "";
  auto end = url.find_first_of("/?#", sep + 3);
  auto origin = url.substr(0, end == std::string_view::npos ? url.size() : end);
  if (origin.size() == sep + 3) return "";
  std::string out(origin);
  // Only the scheme is lowered; the host keeps its case. tolower must not be given a negative
  // char, hence the cast.
  for (size_t i = 0; i < sep; ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

// The one backend of this platform.
int run(int& argc, char**& argv, const Builder& builder, Context context) {
  return gtk::run(argc, argv, builder, std::move(context));
}

void log_line(const std::string& prefix, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", prefix.c_str(), message.c_str());
  std::fflush(stderr);
}

}  // namespace shell
