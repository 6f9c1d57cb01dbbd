#include "glob.h"

namespace shell {

bool glob_match(std::string_view p, std::string_view t) {
  // Iterative matcher with one backtrack point per star; "**" and a trailing
  // "*" may cross "/", an inner "*" may not.
  size_t pi = 0, ti = 0;
  size_t star_p = std::string_view::npos, star_t = 0;
  bool star_crosses = false;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      size_t run = 1;
      while (pi + run < p.size() && p[pi + run] == '*') ++run;
      star_crosses = run >= 2 || pi + run == p.size();
      pi += run;
      star_p = pi;
      star_t = ti;
      continue;
    }
    if (pi < p.size() && (p[pi] == t[ti] || (p[pi] == '?' && t[ti] != '/'))) {
      ++pi;
      ++ti;
      continue;
    }
    if (star_p != std::string_view::npos && (star_crosses || t[star_t] != '/')) {
      ++star_t;
      ti = star_t;
      pi = star_p;
      continue;
    }
    return false;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace shell
