// Every place where JSON text enters the host refuses a raw NUL byte, so the
// JSON parser (which stops at one) and every other reader of the same bytes
// (a depth scan, a size bound) see the same text. One row per entry point;
// the Discord handshake reply has its row in the presence tests (it needs a
// socket peer). Instance messages are no JSON: the NUL is what separates
// their arguments, so none reaches the page's event holding one.
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "shell/bridge.h"
#include "shell/cookie_jar.h"
#include "shell/window_state.h"
#include "updates/manifest.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// What `make fuzz` found: refused for its depth by the scan, read as the
// number 4 by the parser.
std::string crash_input() { return std::string(" 4\0", 3) + std::string(300, '['); }

// A sound document of the entry point with a NUL and more after it: the
// parser alone would take the sound part and drop the rest unseen.
std::string with_tail(const std::string& sound) { return sound + std::string("\0[[[", 4); }

struct EntryRow {
  const char* name;
  // Takes the text as the entry point does; answers whether it was refused
  // and, when it says why, whether the reason names the NUL.
  std::function<bool(const std::string& text)> refuses_for_nul;
  std::string sound;  // a document the entry point takes
};

bool names_nul(const std::string& message) { return message.find("holds a NUL byte") != std::string::npos; }

fs::path scratch() {
  fs::path dir = fs::temp_directory_path() / ("velmora-json-nul-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

const EntryRow kEntries[] = {
    {"BridgeMessage",
     [](const std::string& text) {
       auto r = shell::parse_request(text);
       return !r && names_nul(r.error().message);
     },
     "secret\n{\"cmd\":\"read_json\",\"args\":{\"filename\":\"a.json\"}}"},
    {"UpdateManifest",
     [](const std::string& text) {
       auto r = updates::parse_manifest_json(text);
       return !r && names_nul(r.error().message);
     },
     R"({"version":"1.0.0","url":"https://example.org/a.tar.gz","signature":"s"})"},
    {"CookieFile",
     [](const std::string& text) {
       const std::string file = (scratch() / "cookies.json").string();
       std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
       shell::CookieJar jar(file);
       shell::Status loaded = jar.load(1'700'000'000'000);
       bool refused = !loaded && names_nul(loaded.error().message) && jar.live(1'700'000'000'000).empty();
       fs::remove_all(scratch());
       return refused;
     },
     R"([{"name":"access","value":"a","expires":1800000000000}])"},
    {"WindowStateFile",
     [](const std::string& text) { return !shell::parse_window_state(text).has_value(); },
     R"({"x":10,"y":20,"width":1100,"height":700,"maximized":false})"},
};

class JsonTextEntry : public ::testing::TestWithParam<EntryRow> {};

TEST_P(JsonTextEntry, TakesTheSoundDocument) {
  const EntryRow& row = GetParam();
  EXPECT_FALSE(row.refuses_for_nul(row.sound)) << "the fixture is a document the entry point takes";
}

TEST_P(JsonTextEntry, RefusesARawNulAndSaysSo) {
  const EntryRow& row = GetParam();
  EXPECT_TRUE(row.refuses_for_nul(with_tail(row.sound))) << "a sound document, a NUL, then more";
  EXPECT_TRUE(row.refuses_for_nul(row.sound.substr(0, row.sound.size() / 2) + std::string(1, '\0') +
                                  row.sound.substr(row.sound.size() / 2)))
      << "a NUL inside";
  std::string crash = crash_input();
  if (std::string(row.name) == "BridgeMessage") crash = "secret\n" + crash;
  EXPECT_TRUE(row.refuses_for_nul(crash)) << "the fuzzer's input";
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, JsonTextEntry, ::testing::ValuesIn(kEntries),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora
