// Verification against keys and signatures made by the real minisign tool.
#include "minisign.h"

#include <gtest/gtest.h>
#include <glib.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "shell/fs.h"
#include "test_support.h"

namespace updates {
namespace {

using testing_support::b64;

// A failed read marks the test as failed and still returns an empty string, so callers need no
// error path.
std::string slurp(const std::string& path) {
  auto r = shell::read_file(path, 1 << 20);
  EXPECT_TRUE(r.ok()) << path;
  return r.ok() ? *r : std::string();
}

// ASSERT_EQ leaves only this function: after a failing command the caller carries on with its next
// line.
void run(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Two keys and signatures of one archive in both forms, made once.
class MinisignTool : public testing::Test {
 protected:
  // Runs once per suite, and again for Tampered, which inherits it; dir_ then points to a new
  // folder with new keys.
  static void SetUpTestSuite() {
    // sodium_init gives 1 when the library is already set up, so a second suite passes here too.
    ASSERT_GE(sodium_init(), 0);
    char tmpl[] = "/tmp/velmora-minisign-XXXXXX";
    ASSERT_NE(g_mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string d = dir_;
    run("minisign -G -W -p " + d + "/a.pub -s " + d + "/a.sec >/dev/null 2>&1");
    run("minisign -G -W -p " + d + "/b.pub -s " + d + "/b.sec >/dev/null 2>&1");
    std::string archive;
    // 7 and 256 share no factor, so the bytes pass through every value from 0 to 255 before they
    // repeat; NUL and line breaks are among them.
    for (int i = 0; i < 5000; ++i) archive += static_cast<char>(i * 7 % 256);
    ASSERT_TRUE(shell::write_file_atomic(d + "/archive", archive).ok());
    run("minisign -S -s " + d + "/a.sec -m " + d + "/archive -x " + d + "/hashed.sig -t 'release 1.2.0' >/dev/null 2>&1");
    run("minisign -S -l -s " + d + "/a.sec -m " + d + "/archive -x " + d + "/legacy.sig -t 'release 1.2.0' >/dev/null 2>&1");
    // Signed with the second key and checked against the first, this one serves the key id
    // mismatch.
    run("minisign -S -s " + d + "/b.sec -m " + d + "/archive -x " + d + "/other.sig >/dev/null 2>&1");
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static std::string file(const char* name) { return slurp(dir_ + "/" + name); }
  static std::string archive() { return file("archive"); }
  static std::string key() { return b64(file("a.pub")); }

  static inline std::string dir_;
};

TEST_F(MinisignTool, HashedSignatureVerifies) {
  EXPECT_TRUE(verify_minisign(archive(), key(), b64(file("hashed.sig"))).ok());
}

TEST_F(MinisignTool, LegacySignatureOverTheArchiveVerifies) {
  // Four Base64 characters decode to three bytes, and the first two are the algorithm mark.
  // Without this check the test could pass on a second prehashed signature and prove nothing about
  // the legacy form.
  ASSERT_EQ(decode_base64(file("legacy.sig").substr(file("legacy.sig").find('\n') + 1, 4))->substr(0, 2), "Ed");
  EXPECT_TRUE(verify_minisign(archive(), key(), b64(file("legacy.sig"))).ok());
}

TEST_F(MinisignTool, CrlfLineEndsVerifyLikeLf) {
  std::string sig = file("hashed.sig"), crlf;
  for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string key_crlf;
  for (char c : file("a.pub")) key_crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(verify_minisign(archive(), b64(key_crlf), b64(crlf)).ok());
}

struct Tamper {
  const char* name;
  std::function<std::string(std::string)> change;  // of the signature file text
  const char* sig_file;
  const char* error;
};

// index counts from 0. In "a\nb\nc\n" index 1 gives start 2 and end 3, so b goes and its line
// break stays. The text must hold at least index line breaks, since a failed find plus 1 wraps to
// 0.
std::string replace_line(std::string text, int index, const std::string& line) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  std::size_t end = text.find('\n', start);
  return text.replace(start, end - start, line);
}

std::string line_of(const std::string& text, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// Line 2 decoded, changed by `f`, encoded again.
std::function<std::string(std::string)> change_record(std::function<void(std::string&)> f) {
  // f is captured by value because the returned function is stored in a test row and runs after
  // change_record has returned.
  return [f](std::string text) {
    std::string record = *decode_base64(line_of(text, 1));
    f(record);
    // Encoding again keeps the line valid Base64, so a refusal comes from the record's content and
    // not from the decoder.
    return replace_line(text, 1, b64(record));
  };
}

class Tampered : public MinisignTool, public testing::WithParamInterface<Tamper> {};

TEST_P(Tampered, IsRefusedWithItsName) {
  std::string sig = GetParam().change(file(GetParam().sig_file));
  auto st = verify_minisign(archive(), key(), b64(sig));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, GetParam().error);
}

// A decoded record has 74 bytes: 0 and 1 the algorithm, 2 to 9 the key id, 10 to 73 the signature.
// So r[20] hits the signature, while r[1] = 'd' leaves a known algorithm that takes a digest
// signature for one over the archive. The global signature covers the trusted comment, hence
// InvalidSignature when only its text changes. Cutting four characters from the last line's 88
// leaves valid Base64 for 63 bytes, so the length check has to catch it.
INSTANTIATE_TEST_SUITE_P(
    Signatures, Tampered,
    testing::Values(
        Tamper{"untouched_other_key", [](std::string s) { return s; }, "other.sig", kUnexpectedKeyId},
        Tamper{"trusted_comment_changed", [](std::string s) { return replace_line(s, 2, "trusted comment: release 9.9.9"); },
               "hashed.sig", kInvalidSignature},
        Tamper{"trusted_prefix_missing", [](std::string s) { return replace_line(s, 2, "comment: release 1.2.0"); },
               "hashed.sig", kInvalidEncoding},
        Tamper{"signature_bit_flipped", change_record([](std::string& r) { r[20] ^= 1; }), "hashed.sig", kInvalidSignature},
        Tamper{"algorithm_flipped_to_legacy", change_record([](std::string& r) { r[1] = 'd'; }), "hashed.sig", kInvalidSignature},
        Tamper{"unknown_algorithm", change_record([](std::string& r) { r[1] = 'X'; }), "hashed.sig", kUnsupportedAlgorithm},
        Tamper{"record_too_short", change_record([](std::string& r) { r.pop_back(); }), "hashed.sig", kInvalidEncoding},
        Tamper{"global_signature_flipped",
               [](std::string s) {
                 std::string g = *decode_base64(line_of(s, 3));
                 g[0] ^= 1;
                 return replace_line(s, 3, b64(g));
               },
               "hashed.sig", kInvalidSignature},
        Tamper{"bad_base64_in_line", [](std::string s) { return replace_line(s, 1, "RUQ!!!!"); }, "hashed.sig", kInvalidEncoding},
        Tamper{"truncated_line", [](std::string s) { std::string l = line_of(s, 3); return replace_line(s, 3, l.substr(0, l.size() - 4)); },
               "hashed.sig", kInvalidEncoding},
        Tamper{"missing_lines", [](std::string s) { return s.substr(0, s.find('\n', s.find('\n') + 1) + 1); }, "hashed.sig",
               kInvalidEncoding}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(MinisignTool, ChangedArchiveFails) {
  std::string data = archive();
  // Byte 100 was 700 % 256 = 188 and becomes 189; one bit must be enough to break both forms.
  data[100] ^= 1;
  for (const char* sig : {"hashed.sig", "legacy.sig"}) {
    auto st = verify_minisign(data, key(), b64(file(sig)));
    ASSERT_FALSE(st.ok()) << sig;
    EXPECT_EQ(st.error().message, kInvalidSignature) << sig;
  }
}

TEST_F(MinisignTool, OuterBase64AndUtf8FaultsAreNamed) {
  auto bad_b64 = verify_minisign(archive(), key(), "not base64!");
  ASSERT_FALSE(bad_b64.ok());
  EXPECT_NE(bad_b64.error().message.find("Base64"), std::string::npos);
  // This is valid Base64, but 0xff cannot occur in UTF-8, so the fault shows only after the first
  // decoding; the message has to quote the encoded text and name the signature file.
  const std::string latin1 = b64("\xff\xfe not text");
  auto not_text = verify_minisign(archive(), key(), latin1);
  ASSERT_FALSE(not_text.ok());
  EXPECT_NE(not_text.error().message.find(latin1), std::string::npos);
  EXPECT_NE(not_text.error().message.find("signature file"), std::string::npos);
  EXPECT_FALSE(verify_minisign(archive(), "@@", b64(file("hashed.sig"))).ok());
}

TEST_F(MinisignTool, KeyParsingChecksLengthAndAlgorithm) {
  auto key = parse_public_key(file("a.pub"));
  ASSERT_TRUE(key.ok());
  std::string record = *decode_base64(line_of(file("a.pub"), 1));
  // The key record has 42 bytes: two for the algorithm, eight for the key id, 32 for the key. Cut
  // to 41 it must fail on length, and with a changed first byte on the algorithm.
  EXPECT_EQ(std::string(record.begin() + 2, record.begin() + 10),
            std::string(key->key_id.begin(), key->key_id.end()));
  EXPECT_EQ(parse_public_key("untrusted comment: x\n" + b64(record.substr(0, 41)) + "\n").error().message, kInvalidEncoding);
  record[0] = 'X';
  EXPECT_EQ(parse_public_key("untrusted comment: x\n" + b64(record) + "\n").error().message, kUnsupportedAlgorithm);
  EXPECT_EQ(parse_public_key("only one line").error().message, kInvalidEncoding);
}

// bad_offset counts from 0 and names the first refused byte: in "QU JD" the space is at 2.
struct Base64Row {
  const char* name;
  std::string text;
  std::size_t bad_offset;
};

class Base64Alphabet : public testing::TestWithParam<Base64Row> {};

// Only the 64 digits and padding are Base64; bytes from 0x80 up once passed.
TEST_P(Base64Alphabet, RefusesBytesOutsideIt) {
  auto r = decode_base64(GetParam().text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Invalid Base64 input at offset " + std::to_string(GetParam().bad_offset));
}

INSTANTIATE_TEST_SUITE_P(
    Minisign, Base64Alphabet,
    testing::Values(Base64Row{"high_byte_inside", "Q\xffQ=", 1}, Base64Row{"latin1_letter", "QUJ\xe9", 3},
                    Base64Row{"continuation_byte", "\x80QQ=", 0}, Base64Row{"space", "QU JD", 2}),
    [](const testing::TestParamInfo<Base64Row>& info) { return std::string(info.param.name); });

// 256 bytes are 85 groups of three and one left over, so the text also ends in "==" padding.
TEST(Minisign, Base64OfEveryByteDecodesBack) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  auto r = decode_base64(b64(all));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, all);
}

// A key of all zeros except the identity point encoding must never verify anything.
TEST(Minisign, IdentityPointKeyIsRefused) {
  ASSERT_GE(sodium_init(), 0);
  // Key and signature carry the same id and valid lengths, so the checks before the signature
  // itself pass. With the neutral element as key, the term that ties a signature to its message
  // drops out of the Ed25519 equation, which is why such a key has to be refused.
  std::string record = "Ed12345678";
  std::string identity(32, '\0');
  identity[0] = 1;  // the encoding of the neutral element
  std::string key_text = "untrusted comment: k\n" + b64(record + identity) + "\n";
  std::string sig_record = "Ed12345678" + std::string(64, '\0');
  std::string sig_text = "untrusted comment: s\n" + b64(sig_record) + "\ntrusted comment: t\n" + b64(std::string(64, '\0')) + "\n";
  auto st = verify_minisign("", b64(key_text), b64(sig_text));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, kInvalidSignature);
}

}  // namespace
}  // namespace updates
