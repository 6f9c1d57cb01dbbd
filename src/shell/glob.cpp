#include "glob.h"

namespace shell {

bool glob_match(std::string_view p, std::string_view t) {
  // Iterative matcher with backtracking: the latest star takes one more
  // character when the rest fails. An inner "*" cannot take a "/"; then the
  // latest star that crosses "/" ("**" or a trailing "*") takes one more
  // instead, and the pattern after it is tried again from there.
  constexpr size_t npos = std::string_view::npos;
  size_t pi = 0, ti = 0;
  size_t star_p = npos, star_t = 0;
  bool star_crosses = false;
  size_t cross_p = npos, cross_t = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      size_t run = 1;
      while (pi + run < p.size() && p[pi + run] == '*') ++run;
      star_crosses = run >= 2 || pi + run == p.size();
      pi += run;
      star_p = pi;
      star_t = ti;
      if (star_crosses) {
        cross_p = pi;
        cross_t = ti;
      }
      continue;
    }
    if (pi < p.size() && (p[pi] == t[ti] || (p[pi] == '?' && t[ti] != '/'))) {
      ++pi;
      ++ti;
      continue;
    }
    if (star_p != npos && (star_crosses || t[star_t] != '/')) {
      ti = ++star_t;
      pi = star_p;
      if (star_crosses) cross_t = star_t;
      continue;
    }
    if (cross_p != npos) {
      ti = ++cross_t;
      pi = star_p = cross_p;
      star_t = cross_t;
      star_crosses = true;
      continue;
    }
    return false;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace shell
