/*
 * Turns what the update server sends into checked values and judges whether a signed release may
 * follow the running one. A manifest body passes through parse_manifest_json and decode_manifest,
 * and select_platform then picks the url and signature for one platform. The trusted comment of a
 * signature takes a separate path through check_signed_release, which compares it with the
 * platform, the offered version and the running version. Both paths share parse_version, and the
 * signed path orders versions with compare_versions. Failures come back as a Result or Status
 * holding the reason, and JSON parse exceptions are turned into such errors too.
 */
#include "manifest.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>

#include "shell/json_depth.h"

namespace updates {

namespace {

// An empty string is not a number, so parse_number refuses the middle part of "1..2" here instead
// of reading it as 0.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Yields at least one part, and keeps empty ones: "" gives one empty part and "a." gives "a" and
// "". The callers rely on this to notice stray separators. The parts are views into `s`, so they
// must not outlive its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

Result<std::uint64_t> parse_number(std::string_view s, const char* what) {
  if (!is_digits(s)) return Error::failed(std::string("unexpected character in ") + what + " version number");
  // A lone "0" passes; "01" does not.
  if (s.size() > 1 && s[0] == '0') return Error::failed(std::string("invalid leading zero in ") + what + " version number");
  std::uint64_t value = 0;
  for (char c : s) {
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. With value
    // 1844674407370955161 a digit 5 still fits, giving exactly UINT64_MAX, while for a digit 6 the
    // bound drops to 1844674407370955160 and the number is refused.
    if (value > (UINT64_MAX - digit) / 10) return Error::failed(std::string("value of ") + what + " version number exceeds u64::MAX");
    value = value * 10 + digit;
  }
  return value;
}

// An empty `s` splits into one empty segment, so "1.0.0-" and "1.0.0+" are errors and not versions
// with an empty list. Every identifier returned is therefore non-empty, which join depends on.
Result<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre) {
  const char* what = pre ? "pre-release identifier" : "build metadata";
  std::vector<std::string> out;
  for (std::string_view id : split(s, '.')) {
    if (id.empty()) return Error::failed(std::string("empty identifier segment in ") + what);
    if (!std::all_of(id.begin(), id.end(), is_ident_char))
      return Error::failed(std::string("unexpected character in ") + what);
    // Only purely numeric pre-release identifiers are held to this: "01" fails, "0" and "0a" pass,
    // and build metadata may contain "01".
    if (pre && is_digits(id) && id.size() > 1 && id[0] == '0')
      return Error::failed("invalid leading zero in pre-release identifier");
    out.emplace_back(id);
  }
  return out;
}

// Numeric identifiers compare by value (any length), below alphanumeric ones.
int compare_identifier(const std::string& a, const std::string& b) {
  bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    std::string_view x = a, y = b;
    while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
    while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
    // With leading zeros gone, the longer digit string is the larger number, so "10" ranks above
    // "9" without a conversion that could overflow.
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    // At equal length, character order of digits is the same as numeric order.
    if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    // Equal values written differently (build metadata allows "01"): keep a total order.
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
  }
  if (an != bn) return an ? -1 : 1;
  // Plain byte order, so upper case sorts before lower case: "Beta" ranks below "alpha".
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The first differing identifier decides. If one list is a prefix of the other, the shorter ranks
// lower, so "alpha" comes before "alpha.1" and an empty list comes before a filled one.
int compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (int c = compare_identifier(a[i], b[i])) return c;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  // The separator depends on `out` being non-empty, which works because parsed identifiers are
  // never empty.
  for (const auto& id : ids) out += (out.empty() ? "" : ".") + id;
  return out;
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty: an empty pattern matches at every position and the
// loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

// Writes the form parse_version reads, so parsing the result gives back an equal version, provided
// the identifiers came from there.
std::string Version::text() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + join(pre);
  if (!build.empty()) s += "+" + join(build);
  return s;
}

// Cuts the text from the back: build metadata, then pre-release, then the three numbers.
// "1.2.3-rc.1+b-7" gives build "b-7", pre-release "rc" and "1", and the core "1.2.3".
Result<Version> parse_version(std::string_view text) {
  if (text.empty()) return Error::failed("empty string, expected a semver version");
  Version v;
  std::string_view core = text;
  // The plus sign has to be handled before the hyphen, since build metadata may itself contain
  // hyphens: in "1.0.0+b-7" the hyphen does not start a pre-release. A second plus sign ends up
  // inside the build part and is refused there as an unexpected character.
  std::size_t plus = core.find('+');
  if (plus != std::string_view::npos) {
    auto build = parse_identifiers(core.substr(plus + 1), false);
    if (!build) return build.error();
    v.build = std::move(*build);
    core = core.substr(0, plus);
  }
  // The first hyphen starts the pre-release and later ones belong to its identifiers, so
  // "1.0.0-a-b" has the single identifier "a-b".
  std::size_t dash = core.find('-');
  if (dash != std::string_view::npos) {
    auto pre = parse_identifiers(core.substr(dash + 1), true);
    if (!pre) return pre.error();
    v.pre = std::move(*pre);
    core = core.substr(0, dash);
  }
  auto parts = split(core, '.');
  if (parts.size() != 3)
    return Error::failed(parts.size() < 3 ? "unexpected end of input while parsing version number"
                                          : "unexpected character '.' after patch version number");
  static constexpr const char* kNames[] = {"major", "minor", "patch"};
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto n = parse_number(parts[i], kNames[i]);
    if (!n) return n.error();
    *fields[i] = *n;
  }
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // Must come before compare_lists, which ranks an empty list lowest. Here the version without a
  // pre-release wins: 1.0.0 is above 1.0.0-rc.1.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = compare_lists(a.pre, b.pre)) return c;
  // Build metadata breaks the remaining tie, and none ranks lowest: 1.0.0 < 1.0.0+1 < 1.0.0+2.
  // Zero therefore means that the identifiers match as well as the numbers.
  return compare_lists(a.build, b.build);
}

std::string_view os_word() { return "linux"; }

// Fixed at compile time, so it names the architecture the program was built for, not the
// machine's: a 32-bit x86 build reports "i686" on a 64-bit system too.
std::string_view arch_word() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::string encode_version(std::string_view version) {
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up stay positive; a negative value would
  // satisfy the first test and print as more than two hex digits. The buffer holds the percent
  // sign, two digits and the terminator. "1.0.0+5" becomes "1.0.0%2B5".
  for (unsigned char c : version) {
    if (c < 0x20 || c == 0x7f || c == '+' || c >= 0x80) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Only the version is encoded; target and arch go in as given. With "linux", "x86_64" and 1.2.0+3,
// "{{target}}/{{arch}}/{{current_version}}" becomes "linux/x86_64/1.2.0%2B3".
std::string render_endpoint(std::string_view tmpl, const Version& current, std::string_view target,
                            std::string_view arch) {
  const std::string version = encode_version(current.text());
  std::string url(tmpl);
  replace_all(url, "%7B%7Bcurrent_version%7D%7D", version);
  replace_all(url, "%7B%7Btarget%7D%7D", target);
  replace_all(url, "%7B%7Barch%7D%7D", arch);
  replace_all(url, "{{current_version}}", version);
  replace_all(url, "{{target}}", target);
  replace_all(url, "{{arch}}", arch);
  return url;
}

std::optional<std::string> rfc3339_error(std::string_view s) {
  // Gives nullopt both for a non-digit and for a range past the end, so the fields below can be
  // read before the length of the text is known.
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto expect = [&](std::size_t at, std::string_view any) { return at < s.size() && any.find(s[at]) != std::string_view::npos; };
  // The offsets are those of "2024-02-29T12:30:00", whose 19 characters have fixed places. Shape
  // is checked first and ranges afterwards.
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  if (!year || !expect(4, "-") || !month || !expect(7, "-") || !day) return "invalid date (expected YYYY-MM-DD)";
  if (!expect(10, "Tt ")) return "expected 'T' between date and time";
  if (!hour || !expect(13, ":") || !minute || !expect(16, ":") || !second) return "invalid time (expected hh:mm:ss)";
  if (*month < 1 || *month > 12) return "the 'month' component could not be parsed";
  // 2000 and 2024 are leap years, 1900 is not. The table lookup below needs the month already
  // checked, since it indexes with month - 1.
  bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int days = kDays[*month - 1] + (*month == 2 && leap ? 1 : 0);
  if (*day < 1 || *day > days) return "the 'day' component could not be parsed";
  if (*hour > 23) return "the 'hour' component could not be parsed";
  if (*minute > 59) return "the 'minute' component could not be parsed";
  // 60 is let through for leap seconds, at any hour and minute.
  if (*second > 60) return "the 'second' component could not be parsed";
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    // Steps over the dot and remembers where the digits should start, so "12:30:00.Z" is refused
    // for having none.
    std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return "the 'subsecond' component could not be parsed";
  }
  if (at >= s.size()) return "missing offset (expected 'Z' or +hh:mm)";
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    // Positions count from the sign: in "+05:30" the hours are at 1, the colon at 3 and the
    // minutes at 4, six characters in all.
    auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
    if (!oh || !expect(at + 3, ":") || !om) return "invalid offset (expected +hh:mm)";
    if (*oh > 23) return "the 'offset hour' component could not be parsed";
    if (*om > 59) return "the 'offset minute' component could not be parsed";
    at += 6;
  } else {
    return "invalid offset (expected 'Z' or +hh:mm)";
  }
  if (at != s.size()) return "unexpected trailing characters";
  return std::nullopt;
}

namespace {

const char* json_type(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "number";
  }
}

Error invalid_type(const Json& j, std::string_view field, std::string_view expected) {
  return Error::failed("invalid type: " + std::string(json_type(j)) + ", expected " + std::string(expected) +
                       " for `" + std::string(field) + "`");
}

// A present, non-null string member; absent or null gives nullopt.
Result<std::optional<std::string>> string_member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  // The empty optional is not an error here; each caller decides whether the member is required
  // and words its own message.
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return invalid_type(*it, key, "a string");
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::string> url_member(const Json& obj, std::string_view key) {
  auto s = string_member(obj, key);
  // Two layers: the outer test catches a member of the wrong type, the next one a member that is
  // absent or null.
  if (!s) return s.error();
  if (!*s) return Error::failed("missing field `" + std::string(key) + "`");
  GError* err = nullptr;
  if (!g_uri_is_valid((*s)->c_str(), G_URI_FLAGS_NONE, &err)) {
    std::string msg = "invalid URL in `" + std::string(key) + "`: " + (err ? err->message : "not an absolute URL");
    g_clear_error(&err);
    return Error::failed(msg);
  }
  return **s;
}

}  // namespace

Result<Json> parse_manifest_json(std::string_view body) {
  // Runs on the raw text before any tree is built, so an over-deep body never reaches Json::parse.
  switch (shell::json_text_fault(body, kMaxManifestDepth)) {
    case shell::JsonTextFault::Nul:
      return Error::failed("the release JSON " + std::string(shell::kJsonNulRefusal));
    case shell::JsonTextFault::TooDeep:
      return Error::failed("the release JSON is nested more than " + std::to_string(kMaxManifestDepth) + " levels deep");
    case shell::JsonTextFault::None:
      break;
  }
  try {
    return Json::parse(body);
  } catch (const Json::exception& e) {  // also a number beyond a double's range (out_of_range)
    return Error::failed(e.what());
  }
}

Result<Manifest> decode_manifest(const Json& json) {
  if (!json.is_object()) return Error::failed(std::string("invalid type: ") + json_type(json) + ", expected a release manifest object");
  Manifest m;
  // "name" is accepted in place of "version". Null counts as absent, so a null "version" beside a
  // filled "name" works, while two strings are a duplicate even if they are equal.
  auto version = string_member(json, "version");
  auto name = string_member(json, "name");
  if (!version) return version.error();
  if (!name) return name.error();
  if (*version && *name) return Error::failed("duplicate field `version`");
  std::optional<std::string> text = *version ? *version : *name;
  if (!text) return Error::failed("missing field `version`");
  // Every leading "v" is dropped, so "v1.2.0" and "vv1.2.0" both read as 1.2.0. The view points
  // into `text`, which has to stay alive until parsing is done.
  std::string_view stripped = *text;
  while (!stripped.empty() && stripped.front() == 'v') stripped.remove_prefix(1);
  auto parsed = parse_version(stripped);
  if (!parsed) return parsed.error();
  m.version = std::move(*parsed);

  auto notes = string_member(json, "notes");
  if (!notes) return notes.error();
  m.notes = std::move(*notes);

  auto date = string_member(json, "pub_date");
  if (!date) return date.error();
  if (*date) {
    if (auto why = rfc3339_error(**date)) return Error::failed("invalid value for `pub_date`: " + *why);
    m.pub_date = std::move(*date);
  }

  auto platforms = json.find("platforms");
  // A non-null "platforms" selects the static form, and top-level "url" and "signature" are then
  // not looked at. Each entry is checked, so one malformed entry fails the whole manifest even if
  // it is for another platform.
  if (platforms != json.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return invalid_type(*platforms, "platforms", "a map of platforms");
    std::map<std::string, PlatformEntry> table;
    for (const auto& [key, entry] : platforms->items()) {
      if (!entry.is_object()) return invalid_type(entry, "platforms." + key, "a platform object");
      auto url = url_member(entry, "url");
      if (!url) return url.error();
      auto sig = string_member(entry, "signature");
      if (!sig) return sig.error();
      if (!*sig) return Error::failed("missing field `signature`");
      table[key] = {std::move(*url), std::move(**sig)};
    }
    // An empty map still marks the static form, and select_platform then reports the platform as
    // not found.
    m.platforms = std::move(table);
    return m;
  }
  // The find has to come first: `json` is const, and operator[] on a const object must not be
  // given a missing key.
  if (json.find("url") == json.end() || json["url"].is_null())
    return Error::failed("the `url` field was not set on the updater response");
  auto url = url_member(json, "url");
  if (!url) return url.error();
  auto sig = string_member(json, "signature");
  if (!sig) return sig.error();
  if (!*sig) return Error::failed("the `signature` field was not set on the updater response");
  m.url = std::move(*url);
  m.signature = std::move(**sig);
  return m;
}

Result<PlatformEntry> select_platform(const Manifest& manifest, std::string_view key) {
  // The dynamic form already answers for one platform, so the key is not consulted. The static
  // form needs an exact match.
  if (!manifest.platforms) return PlatformEntry{manifest.url, manifest.signature};
  auto it = manifest.platforms->find(std::string(key));
  if (it == manifest.platforms->end())
    return Error::failed("the platform `" + std::string(key) + "` was not found on the response `platforms` object");
  return it->second;
}

Result<SignedRelease> parse_release_comment(std::string_view comment) {
  // Exactly three words between single spaces: anything else was not made
  // by the release script (a signature of old, without the comment, too).
  const auto words = split(comment, ' ');
  // One message serves every malformed comment, so the detail from parse_version is dropped.
  auto refused = [&] {
    return Error::failed("the signature does not say which release it vouches for: its trusted comment is not \"" +
                         std::string(kReleaseCommentWord) + " <version> <platform>\"");
  };
  // Doubled, leading or trailing spaces produce empty words and fail here. Unlike in the manifest,
  // no leading "v" is stripped from the version, so "v1.4.0" is refused.
  if (words.size() != 3 || words[0] != kReleaseCommentWord || words[2].empty()) return refused();
  auto version = parse_version(words[1]);
  if (!version) return refused();
  return SignedRelease{std::move(*version), std::string(words[2])};
}

shell::Status check_signed_release(std::string_view comment, std::string_view platform, const Version& running,
                                   const Version* offered) {
  auto release = parse_release_comment(comment);
  if (!release) return release.error();
  if (release->platform != platform)
    return Error::failed("the signed release is for " + release->platform + ", not for this program's " +
                         std::string(platform));
  // `offered` may be null, which skips this test. Equality includes build metadata: a signed
  // 1.4.0+1 does not match an offered 1.4.0.
  if (offered && compare_versions(release->version, *offered) != 0)
    return Error::failed("the signed release is version " + release->version.text() + ", not the " + offered->text() +
                         " the update server offers");
  // Equal versions are refused along with older ones. When 1.4.0 is running, 1.4.0-rc.1 and 1.4.0
  // fail, and 1.4.0+1 passes.
  if (compare_versions(release->version, running) <= 0)
    return Error::failed("the signed release is version " + release->version.text() +
                         ", which is not newer than the running " + running.text());
  return shell::ok_status();
}

}  // namespace updates
