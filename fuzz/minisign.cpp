// minisign key and signature files of the self-updater, and the verifier.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "updates/minisign.h"

namespace {

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A fixed key pair, so every signature the target makes is a real one.
struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  const unsigned char id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::string key_file_b64;

  Signer() {
    FUZZ_CHECK(sodium_init() >= 0, "libsodium starts");
    unsigned char seed[crypto_sign_SEEDBYTES] = {42};
    crypto_sign_seed_keypair(pk, sk, seed);
    std::string raw = "Ed" + std::string(reinterpret_cast<const char*>(id), 8) +
                      std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    key_file_b64 = base64("untrusted comment: minisign public key\n" + base64(raw) + "\n");
  }

  std::string detached(std::string_view message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
  }

  // Base64 of a whole signature file over `data`.
  std::string sign(std::string_view data, bool prehashed, std::string_view comment) const {
    std::string signature;
    if (prehashed) {
      unsigned char digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0);
      signature = detached(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    } else {
      signature = detached(data);
    }
    std::string raw = std::string(prehashed ? "ED" : "Ed") + std::string(reinterpret_cast<const char*>(id), 8) + signature;
    std::string global = detached(signature + std::string(comment));
    return base64("untrusted comment: signature\n" + base64(raw) + "\ntrusted comment: " + std::string(comment) +
                  "\n" + base64(global) + "\n");
  }
};

}  // namespace

// First byte: which entry point; the rest its input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Signer signer;
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {  // Base64 as the verifier decodes it
      auto bytes = updates::decode_base64(text);
      if (bytes) FUZZ_CHECK(base64(*bytes) == text, "accepted Base64 is the canonical encoding of its bytes");
      break;
    }
    case 1: {  // a key file and a signature file, as text
      auto key = updates::parse_public_key(text);
      auto sig = updates::parse_signature(text);
      if (sig) FUZZ_CHECK(sig->trusted_comment.find('\n') == std::string::npos, "the trusted comment is one line");
      (void)key;
      break;
    }
    case 2: {  // signatures of our key over the fuzzer's data
      bool prehashed = size > 1 && (data[1] & 1);
      std::string comment = "timestamp:1700000000\tfile:velmora.tar.gz";
      std::string sig = signer.sign(text, prehashed, comment);
      FUZZ_CHECK(updates::verify_minisign(text, signer.key_file_b64, sig), "a real signature verifies");
      if (!text.empty()) {
        std::string changed(text);
        changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x20);
        FUZZ_CHECK(!updates::verify_minisign(changed, signer.key_file_b64, sig), "changed data does not verify");
      }
      break;
    }
    default: {  // the fuzzer's signature file against our key
      const std::string archive = "velmora update archive";
      if (!updates::verify_minisign(archive, signer.key_file_b64, base64(text))) break;
      // Ed25519 signatures are unique for a key and a message (libsodium
      // refuses non-canonical ones): what verifies is our own signature.
      auto sig = updates::parse_signature(text);
      FUZZ_CHECK(sig, "a verified signature file parses");
      std::string expected = sig->prehashed ? "" : signer.detached(archive);
      if (sig->prehashed) {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(archive.data()),
                           archive.size(), nullptr, 0);
        expected = signer.detached(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
      }
      FUZZ_CHECK(std::memcmp(sig->signature.data(), expected.data(), 64) == 0, "only our own signature verifies");
      break;
    }
  }
  return 0;
}
