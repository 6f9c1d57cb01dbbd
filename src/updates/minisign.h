#pragma once
// minisign public keys and signature files, verified with libsodium.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/result.h"

namespace updates {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": signed over the BLAKE2b-512 digest
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the free text after the prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// The error names the verifier reports.
inline constexpr const char* kInvalidEncoding = "InvalidEncoding";
inline constexpr const char* kUnsupportedAlgorithm = "UnsupportedAlgorithm";
inline constexpr const char* kUnexpectedKeyId = "UnexpectedKeyId";
inline constexpr const char* kInvalidSignature = "InvalidSignature";

// Standard Base64 with padding; the error is the decoder's message.
shell::Result<std::string> decode_base64(std::string_view text);

// The text of a public key file (two lines) and of a signature file (four).
shell::Result<PublicKey> parse_public_key(std::string_view text);
shell::Result<Signature> parse_signature(std::string_view text);

// Both Base64 layers, the key id, the signature and the global signature;
// the answer is the trusted comment's free text, which the global signature
// vouches for.
shell::Result<std::string> verify_minisign(std::string_view data, std::string_view pubkey_base64,
                              std::string_view signature_base64);

}  // namespace updates
