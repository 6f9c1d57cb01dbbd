// What a WebSocket server sends, as the items the page receives: built by the
// connection and encoded into the script that delivers them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "shell/bridge.h"
#include "shell/fs.h"
#include "shell/websocket.h"

namespace {

// The page's side: the script text must parse as JSON.
shell::Json delivered(const shell::Json& item) {
  std::string script = shell::to_script_json(item);
  shell::Json back = shell::Json::parse(script, nullptr, false);
  FUZZ_CHECK(!back.is_discarded(), "the delivered item is valid JSON");
  return back;
}

}  // namespace

// First byte: the kind of message (and a close code); the rest its bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      shell::Json back = delivered(shell::websocket_text_item(payload));
      FUZZ_CHECK(back["type"] == "Text" && back["data"].is_string(), "a text item");
      if (shell::is_utf8(payload))
        FUZZ_CHECK(back["data"].get<std::string>() == payload, "text arrives unchanged");
      break;
    }
    case 1: {
      shell::Json back = delivered(shell::websocket_binary_item(data + 1, size - 1));
      FUZZ_CHECK(back["type"] == "Binary" && back["data"].is_array() && back["data"].size() == size - 1,
                 "a binary item with one value per byte");
      for (std::size_t i = 0; i + 1 < size; ++i)
        FUZZ_CHECK(back["data"][i] == data[i + 1], "binary data arrives unchanged");
      break;
    }
    default: {
      std::uint16_t code = static_cast<std::uint16_t>(data[0] * 257u);
      shell::Json back = delivered(shell::websocket_close_item(code, payload));
      FUZZ_CHECK(back["data"]["code"] == code, "the close code arrives");
      if (shell::is_utf8(payload))
        FUZZ_CHECK(back["data"]["reason"].get<std::string>() == payload, "the close reason arrives unchanged");
      break;
    }
  }
  return 0;
}
