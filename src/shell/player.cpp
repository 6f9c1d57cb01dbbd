/*
 * Checks the JSON that goes to and comes from the native player, and turns it into typed values
 * whose sizes and ranges are bounded. Load requests, load numbers, plain numbers and variant
 * choices come in as command arguments and fail with an invalid-arguments error naming the
 * command. Events reported by the player are parsed just as strictly, then written out again as
 * JSON with the same keys. Types are tested before values are read, so bad input ends in an error
 * result and not in an exception. PositionGate thins out frequent events: the caller offers each
 * one and collects the one held back when it falls due.
 */
#include "player.h"

#include <cmath>

#include "fs.h"

namespace shell {

namespace {

Error invalid(const char* command, const std::string& what) {
  return {ErrorKind::InvalidArguments, std::string("invalid args for command `") + command + "`: " + what};
}

// Only `s` is lowered, so the prefix must be given in lower case. The cast matters because
// std::tolower is undefined for negative values, which bytes above 0x7f can be.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// These are the characters HTTP allows in a header name. Space and colon are not among them, so a
// name cannot run into its value.
bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(const std::string& s) {
  if (s.empty() || s.size() > kMaxPlayerHeaderBytes) return false;
  for (unsigned char c : s)
    if (!is_token_char(c)) return false;
  return true;
}

// Visible text and spaces: no control character (CR, LF, NUL among them).
bool valid_header_value(const std::string& s) {
  // An empty value passes. Bytes from 0x80 up pass as well, as parts of UTF-8 letters, but a tab
  // counts as a control character and is refused.
  if (s.size() > kMaxPlayerHeaderBytes || !is_utf8(s)) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// An address mpv may open: http or https with a host, nothing mpv would
// read as its own syntax (no spaces or control characters).
bool valid_stream_url(const std::string& url) {
  if (url.empty() || url.size() > kMaxPlayerUrl || !is_utf8(url)) return false;
  std::size_t rest = 0;
  if (starts_with_ci(url, "https://")) rest = 8;
  else if (starts_with_ci(url, "http://")) rest = 7;
  else return false;
  if (rest >= url.size() || url[rest] == '/' || url[rest] == '?' || url[rest] == '#') return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

// Both bounds are inclusive. NaN needs the explicit test, because its comparisons with the bounds
// are both false and it would otherwise pass.
std::optional<double> finite_in(const Json& v, double low, double high) {
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  if (!std::isfinite(d) || d < low || d > high) return std::nullopt;
  return d;
}

// The names are the ones parse_player_event accepts, so the two must change together. Leaving out
// a default lets the compiler warn about a kind that is not handled.
const char* kind_name(PlayerEvent::Kind k) {
  switch (k) {
    case PlayerEvent::Kind::Duration: return "duration";
    case PlayerEvent::Kind::Position: return "position";
    case PlayerEvent::Kind::Paused: return "paused";
    case PlayerEvent::Kind::Waiting: return "waiting";
    case PlayerEvent::Kind::Seeking: return "seeking";
    case PlayerEvent::Kind::Playing: return "playing";
    case PlayerEvent::Kind::Variants: return "variants";
    case PlayerEvent::Kind::Ended: return "ended";
    case PlayerEvent::Kind::Error: return "error";
  }
  return "";
}

std::optional<std::string> bounded_text(const Json& v, std::size_t bound) {
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  // The bound counts bytes. NUL is valid UTF-8, so it needs its own test; an empty text passes.
  if (s.size() > bound || !is_utf8(s) || s.find('\0') != std::string::npos) return std::nullopt;
  return s;
}

std::optional<std::int64_t> bounded_int(const Json& v, std::int64_t low, std::int64_t high) {
  if (!v.is_number_integer()) return std::nullopt;
  auto i = v.get<std::int64_t>();
  // An unsigned value beyond the signed range turns negative when converted: 18446744073709551615
  // reads as -1, which a range with a negative low end would let through. Comparing it unsigned
  // first prevents that. The cast needs `high` to be zero or more.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(high)) return std::nullopt;
  if (i < low || i > high) return std::nullopt;
  return i;
}

}  // namespace

// Only `url` is required. Every other field may be missing or null and then keeps the default of
// LoadRequest. The first bad field ends the parse, so a caller never gets a partly filled request.
Result<LoadRequest> parse_load_request(const Json& a) {
  if (!a.is_object()) return invalid("load", "an object");
  LoadRequest r;
  auto url = a.find("url");
  if (url == a.end() || !url->is_string() || !valid_stream_url(url->get_ref<const std::string&>()))
    return invalid("load", "`url` must be an http: or https: address");
  r.url = url->get<std::string>();
  if (auto h = a.find("headers"); h != a.end() && !h->is_null()) {
    if (!h->is_object()) return invalid("load", "`headers` must be an object of texts");
    // The count is checked before any header is copied.
    if (h->size() > kMaxPlayerHeaders)
      return invalid("load", "`headers` holds more than " + std::to_string(kMaxPlayerHeaders) + " names");
    for (auto it = h->begin(); it != h->end(); ++it) {
      // Names are checked first, so the message about a bad value below quotes only a name that is
      // already known to be a short token.
      if (!valid_header_name(it.key())) return invalid("load", "a header name is not a token");
      if (!it->is_string() || !valid_header_value(it->get_ref<const std::string&>()))
        return invalid("load", "the value of header `" + it.key() + "` is not one line of text within the bound");
      r.headers.emplace_back(it.key(), it->get<std::string>());
    }
  }
  // Each row refers to a field of `r`, so storing through `out` fills the request directly.
  struct Number {
    const char* key;
    double low, high;
    double& out;
  };
  // A value outside its range is refused, not clamped: a volume of 1.5 fails the whole load. The
  // ends themselves are allowed.
  for (const Number& n : {Number{"start", 0, kMaxPlayerSeconds, r.start}, Number{"volume", 0, 1, r.volume},
                          Number{"speed", kMinPlayerSpeed, kMaxPlayerSpeed, r.speed}}) {
    auto it = a.find(n.key);
    if (it == a.end() || it->is_null()) continue;
    auto v = finite_in(*it, n.low, n.high);
    if (!v) return invalid("load", std::string("`") + n.key + "` is out of range");
    n.out = *v;
  }
  if (auto p = a.find("paused"); p != a.end() && !p->is_null()) {
    if (!p->is_boolean()) return invalid("load", "`paused` must be true or false");
    r.paused = p->get<bool>();
  }
  return r;
}

// Accepts whole numbers from 0 up; -1, 3.0 and "3" are refused. The parser stores a non-negative
// number as unsigned, but JSON built in code may hold it as signed, so the sign is tested only for
// the signed form.
Result<std::uint64_t> parse_load_number(const Json& a, const char* command) {
  auto it = a.is_object() ? a.find("load") : a.end();
  if (it == a.end() || !it->is_number_integer() || (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() < 0))
    return invalid(command, "`load` must be a load number");
  return it->get<std::uint64_t>();
}

// Unlike the optional numbers of a load request, this one is required: a missing key, null or an
// argument that is not an object gives the same error as a number out of range.
Result<double> parse_bounded_number(const Json& a, const char* key, double low, double high, const char* command) {
  auto it = a.is_object() ? a.find(key) : a.end();
  std::optional<double> v = it == a.end() ? std::nullopt : finite_in(*it, low, high);
  if (!v) return invalid(command, std::string("`") + key + "` must be a number within its range");
  return *v;
}

// Null and a missing key differ here. Null is a valid choice and gives an empty optional, while a
// missing key is an error. An id may be 0 to 1048576.
Result<std::optional<std::int64_t>> parse_variant(const Json& a) {
  auto it = a.is_object() ? a.find("variant") : a.end();
  if (it == a.end()) return invalid("select_variant", "`variant` must be a variant id or null");
  if (it->is_null()) return std::optional<std::int64_t>();
  auto id = bounded_int(*it, 0, 1 << 20);
  if (!id) return invalid("select_variant", "`variant` must be a variant id or null");
  return std::optional<std::int64_t>(*id);
}

// Reads the load and the kind first, then just the fields that belong to that kind. One bad field
// refuses the whole event.
Result<PlayerEvent> parse_player_event(const Json& m) {
  auto bad = [](const std::string& what) { return Error::failed("the player reported " + what); };
  if (!m.is_object()) return bad("something else than an object");
  PlayerEvent e{};
  auto load = m.find("load");
  if (load == m.end() || !load->is_number_integer() || (!load->is_number_unsigned() && load->get<std::int64_t>() < 0))
    return bad("an event without its load");
  e.load = load->get<std::uint64_t>();
  auto kind = m.find("kind");
  if (kind == m.end() || !kind->is_string()) return bad("an event without a kind");
  const std::string& k = kind->get_ref<const std::string&>();
  // Writes to `out` only when the value is present and within 0 to kMaxPlayerSeconds.
  auto number = [&](const char* key, double& out) -> bool {
    auto it = m.find(key);
    auto v = it == m.end() ? std::nullopt : finite_in(*it, 0, kMaxPlayerSeconds);
    if (v) out = *v;
    return v.has_value();
  };
  // The three on/off kinds share `e.flag`; the kind tells which state it means.
  auto flag = [&](const char* key) -> bool {
    auto it = m.find(key);
    if (it == m.end() || !it->is_boolean()) return false;
    e.flag = it->get<bool>();
    return true;
  };
  using K = PlayerEvent::Kind;
  if (k == "duration") {
    e.kind = K::Duration;
    if (!number("duration", e.number)) return bad("a duration out of range");
  } else if (k == "position") {
    e.kind = K::Position;
    if (!number("position", e.number) || !number("buffered", e.buffered)) return bad("a position out of range");
  } else if (k == "paused" || k == "waiting" || k == "seeking") {
    e.kind = k == "paused" ? K::Paused : k == "waiting" ? K::Waiting : K::Seeking;
    // The kind is also the key of its value, as in {"kind": "paused", "paused": true}.
    if (!flag(k.c_str())) return bad("a state that is not true or false");
  } else if (k == "playing") {
    e.kind = K::Playing;
  } else if (k == "ended") {
    e.kind = K::Ended;
  } else if (k == "variants") {
    e.kind = K::Variants;
    auto list = m.find("variants");
    // The length is bounded before the loop, so an oversized list is refused without copying any
    // of it.
    if (list == m.end() || !list->is_array() || list->size() > kMaxPlayerVariants) return bad("a variant list out of bounds");
    for (const Json& v : *list) {
      if (!v.is_object()) return bad("a variant that is not an object");
      PlayerVariant pv;
      // `contains` has to come first: on a const JSON object, operator[] with a missing key is
      // undefined. All four fields are required.
      auto id = v.contains("id") ? bounded_int(v["id"], 0, 1 << 20) : std::nullopt;
      auto height = v.contains("height") ? bounded_int(v["height"], 0, 1 << 16) : std::nullopt;
      // The shift is done in 64 bits, since shifting a plain int by 40 is undefined.
      auto bitrate = v.contains("bitrate") ? bounded_int(v["bitrate"], 0, std::int64_t(1) << 40) : std::nullopt;
      auto name = v.contains("name") ? bounded_text(v["name"], kMaxPlayerText) : std::nullopt;
      if (!id || !height || !bitrate || !name) return bad("a variant out of bounds");
      pv.id = *id;
      pv.height = *height;
      pv.bitrate = *bitrate;
      pv.name = *name;
      e.variants.push_back(std::move(pv));
    }
    // Missing and null both leave `current` empty.
    auto current = m.find("current");
    if (current != m.end() && !current->is_null()) {
      auto id = bounded_int(*current, 0, 1 << 20);
      if (!id) return bad("a current variant out of bounds");
      e.current = *id;
    }
  } else if (k == "error") {
    e.kind = K::Error;
    auto what = m.find("error");
    auto text = m.find("text");
    auto w = what == m.end() ? std::nullopt : bounded_text(*what, 16);
    auto t = text == m.end() ? std::nullopt : bounded_text(*text, kMaxPlayerText);
    // The kind of error is a closed set, while the text beside it may say anything within its
    // bound.
    if (!w || !t || (*w != "network" && *w != "media" && *w != "refused" && *w != "internal"))
      return bad("an error of no known kind");
    e.error = *w;
    e.text = *t;
  } else {
    return bad("an event of no known kind");
  }
  return e;
}

// Writes only the fields that the kind uses, under the keys parse_player_event reads. A position
// event becomes {"load": 7, "kind": "position", "position": 12.5, "buffered": 30}.
Json player_event_payload(const PlayerEvent& e) {
  Json out = {{"load", e.load}, {"kind", kind_name(e.kind)}};
  using K = PlayerEvent::Kind;
  switch (e.kind) {
    case K::Duration: out["duration"] = e.number; break;
    case K::Position:
      out["position"] = e.number;
      out["buffered"] = e.buffered;
      break;
    case K::Paused: out["paused"] = e.flag; break;
    case K::Waiting: out["waiting"] = e.flag; break;
    case K::Seeking: out["seeking"] = e.flag; break;
    case K::Variants: {
      Json list = Json::array();
      for (const PlayerVariant& v : e.variants)
        list.push_back({{"id", v.id}, {"height", v.height}, {"bitrate", v.bitrate}, {"name", v.name}});
      out["variants"] = std::move(list);
      // The key is always present in a variants event, with null when no variant is current.
      out["current"] = e.current ? Json(*e.current) : Json(nullptr);
      break;
    }
    case K::Error:
      out["error"] = e.error;
      out["text"] = e.text;
      break;
    case K::Playing:
    case K::Ended: break;
  }
  return out;
}

// True means the caller sends this event now; false means it is kept for take_due. Only the newest
// is kept: if one event passes at time t and two more come within the interval, the second
// replaces the first and falls due at t plus kInterval.
bool PositionGate::offer(const PlayerEvent& e, Clock::time_point now, bool force) {
  if (force || !last_ || now - *last_ >= kInterval) {
    // An event that passes also discards the held one, which is older and would otherwise arrive
    // after it. This holds for a forced event too, and it restarts the interval.
    held_.reset();
    last_ = now;
    return true;
  }
  held_ = e;
  return false;
}

// Gives out the held event at most once. The comparison agrees with due(): a call at exactly that
// time succeeds, and an earlier one returns nothing and keeps the event.
std::optional<PlayerEvent> PositionGate::take_due(Clock::time_point now) {
  if (!held_ || !last_ || now - *last_ < kInterval) return std::nullopt;
  std::optional<PlayerEvent> out = std::move(held_);
  // Moving out of an optional leaves it engaged, so without the reset the emptied event would be
  // handed out again.
  held_.reset();
  last_ = now;
  return out;
}

// Tells the caller when to call take_due; an empty result means nothing is waiting and no timer is
// needed. An event is held only after another has passed, so `last_` is set whenever `held_` is.
std::optional<PositionGate::Clock::time_point> PositionGate::due() const {
  if (!held_ || !last_) return std::nullopt;
  return *last_ + kInterval;
}

}  // namespace shell
