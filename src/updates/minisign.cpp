/*
 * Checks a minisign signature over a block of data and hands back the trusted comment it carries.
 * Key and signature arrive as Base64 of whole minisign files; verify_minisign unwraps that layer,
 * and the parsers then decode the Base64 lines inside. The key ids are compared first, then the
 * signature over the data is verified, then the global signature over signature and comment. The
 * comment is returned only once all of these have passed.
 */
#include "minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "shell/fs.h"

namespace updates {

using shell::Error;
using shell::Result;
using shell::Status;

namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

Error encoding() { return Error::failed(kInvalidEncoding); }

// Lines ended by LF or CRLF; a final line without an ending counts too.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The lines are views into `text`. The carriage return is cut off, so it does not become part of
  // a trusted comment and of the bytes verified for it.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A line holding exactly `size` bytes of Base64.
bool decode_exact(std::string_view line, std::uint8_t* out, std::size_t size) {
  // `out` must have room for `size` bytes. It is left untouched on failure.
  auto bytes = decode_base64(line);
  if (!bytes || bytes->size() != size) return false;
  std::memcpy(out, bytes->data(), size);
  return true;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  // libsodium's decoder (1.0.18) takes every byte from 0x80 up as a digit, so
  // the alphabet is checked here first.
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                 c == '/' || c == '=';
    if (!digit) return Error::failed("Invalid Base64 input at offset " + std::to_string(i));
  }
  // Four characters give three bytes; the extra 3 covers what the division rounds away.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder can succeed while leaving text unread, so the end is
  // compared too. "QQ==QQ==" stops after the first padding and is refused at offset 4.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    std::size_t at = end ? static_cast<std::size_t>(end - text.data()) : 0;
    return Error::failed("Invalid Base64 input at offset " + std::to_string(at));
  }
  out.resize(len);
  return out;
}

// The first line is a free comment and is skipped. The second decodes to 42 bytes: 2 for the
// algorithm, 8 for the key id and 32 for the key.
Result<PublicKey> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() < 2) return encoding();
  std::uint8_t raw[42];
  if (!decode_exact(lines[1], raw, sizeof raw)) return encoding();
  if (raw[0] != 'E' || (raw[1] != 'd' && raw[1] != 'D')) return Error::failed(kUnsupportedAlgorithm);
  PublicKey key;
  std::memcpy(key.key_id.data(), raw + 2, 8);
  std::memcpy(key.key.data(), raw + 10, 32);
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() < 4) return encoding();
  // 2 algorithm bytes, 8 of key id and 64 of signature.
  std::uint8_t raw[74];
  if (!decode_exact(lines[1], raw, sizeof raw)) return encoding();
  Signature sig;
  if (raw[0] != 'E' || (raw[1] != 'd' && raw[1] != 'D')) return Error::failed(kUnsupportedAlgorithm);
  // The second letter picks what verify_minisign checks: "D" the digest of the data, "d" the data
  // itself.
  sig.prehashed = raw[1] == 'D';
  std::memcpy(sig.key_id.data(), raw + 2, 8);
  std::memcpy(sig.signature.data(), raw + 10, 64);
  // substr shortens its count to fit, so a line shorter than the prefix just compares unequal.
  if (lines[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix) return encoding();
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  if (!decode_exact(lines[3], sig.global_signature.data(), 64)) return encoding();
  return sig;
}

Result<std::string> verify_minisign(std::string_view data, std::string_view pubkey_base64, std::string_view signature_base64) {
  auto key_text = decode_base64(pubkey_base64);
  if (!key_text) return key_text.error();
  if (!shell::is_utf8(*key_text))
    return Error::failed("the public key `" + std::string(pubkey_base64) +
                         "` could not be decoded as UTF-8 text; it must be the contents of a minisign public key file");
  auto sig_text = decode_base64(signature_base64);
  if (!sig_text) return sig_text.error();
  if (!shell::is_utf8(*sig_text))
    return Error::failed("the signature `" + std::string(signature_base64) +
                         "` could not be decoded as UTF-8 text; it must be the contents of the signature file "
                         "produced when the archive was signed");
  auto key = parse_public_key(*key_text);
  if (!key) return key.error();
  auto sig = parse_signature(*sig_text);
  if (!sig) return sig.error();
  // A signature by another key fails here, before any cryptography.
  if (sig->key_id != key->key_id) return Error::failed(kUnexpectedKeyId);

  // libsodium's verifier rejects non-canonical S values and small-order keys.
  int rc;
  if (sig->prehashed) {
    // The maximum length is 64 bytes, the BLAKE2b-512 size that prehashed signatures are made
    // over; another length would give a different digest and fail every one of them.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    rc = crypto_sign_verify_detached(sig->signature.data(), digest, sizeof digest, key->key.data());
  } else {
    rc = crypto_sign_verify_detached(sig->signature.data(), reinterpret_cast<const unsigned char*>(data.data()),
                                     data.size(), key->key.data());
  }
  if (rc != 0) return Error::failed(kInvalidSignature);

  // The global signature covers the 64 raw signature bytes followed directly by the comment
  // without its prefix. That binds the comment to this very signature, so a comment taken from
  // another file does not verify.
  std::string global(reinterpret_cast<const char*>(sig->signature.data()), sig->signature.size());
  global += sig->trusted_comment;
  if (crypto_sign_verify_detached(sig->global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key->key.data()) != 0)
    return Error::failed(kInvalidSignature);
  return std::move(sig->trusted_comment);
}

}  // namespace updates
