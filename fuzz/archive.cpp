// Update archives (gzip-compressed tar) unpacked into a fresh folder, as the
// installer does after the signature check.
//
// Two kinds of input: gzip bytes are unpacked as they are; anything else is a
// list of entries, one a line, that the target packs into an archive first,
// so that the fuzzer works on paths and links rather than on gzip and tar
// checksums: "<t><path>" or "<t><path>\t<target>", t one of f (file),
// d (folder), l (symbolic link), h (hard link).
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "temp_dir.h"
#include "updates/archive.h"
#include "updates/test_archive.h"

namespace fs = std::filesystem;

namespace {

bool inside(const fs::path& p, const fs::path& root) {
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end();
}

// Entries may take away the owner's rights; give them back so the folder goes.
void remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(dir, ec);
}

std::string pack_entries(std::string_view text) {
  std::vector<updates::testing_support::Entry> entries;
  std::size_t start = 0;
  while (start < text.size() && entries.size() < 64) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.size() < 2) continue;
    const char type = line[0];
    std::string_view rest = line.substr(1), target;
    if (std::size_t tab = rest.find('\t'); tab != std::string_view::npos) {
      target = rest.substr(tab + 1);
      rest = rest.substr(0, tab);
    }
    switch (type) {
      case 'd': entries.push_back({std::string(rest), 'd', "", 0755}); break;
      case 'l':
      case 'h': entries.push_back({std::string(rest), type, std::string(target), 0644}); break;
      default: entries.push_back({std::string(rest), 'f', "x", 0644});
    }
  }
  return updates::testing_support::make_archive(entries);
}

std::string read_all(const fs::path& p) {
  std::ostringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path sandbox = fs::path(fuzz_temp_dir()) / "sandbox";
  const fs::path out = sandbox / "program";
  // A file beside the program folder that no entry may reach, not even by a
  // hard link through links made by earlier entries.
  const fs::path beside = sandbox / "victim";
  remove_tree(sandbox);
  fs::create_directories(out);
  { std::ofstream(beside) << "keep"; }
  fs::permissions(beside, fs::perms(0600));
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string packed = size >= 2 && data[0] == 0x1f && data[1] == 0x8b ? std::string(input) : pack_entries(input);
  auto st = updates::extract_archive(packed, out.string());
  if (!st) FUZZ_CHECK(!st.error().message.empty(), "a refused archive says why");

  // Whatever the outcome, the sandbox holds only the program folder and the
  // file beside it, untouched, and every link in it resolves inside it.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(sandbox, ec))
    FUZZ_CHECK(e.path() == out || e.path() == beside, "nothing lands beside the program folder");
  struct stat vs;
  FUZZ_CHECK(lstat(beside.c_str(), &vs) == 0 && S_ISREG(vs.st_mode) && vs.st_nlink == 1 && (vs.st_mode & 07777) == 0600 &&
                 read_all(beside) == "keep",
             "the file beside the program folder is untouched");
  const fs::path root = fs::canonical(out);
  for (auto it = fs::recursive_directory_iterator(out, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code lc;
    if (it->is_symlink(lc)) {
      fs::path target = fs::weakly_canonical(it->path(), lc);
      FUZZ_CHECK(lc || inside(target, root), "a link points inside the program folder");
    }
    FUZZ_CHECK(inside(it->path().lexically_normal(), out), "every entry is inside the program folder");
    struct stat es;
    FUZZ_CHECK(lstat(it->path().c_str(), &es) != 0 || (es.st_mode & 06000) == 0, "no entry keeps a setuid or setgid bit");
  }
  remove_tree(sandbox);
  return 0;
}
