// Update archives (gzip-compressed tar) unpacked into a fresh folder, as the
// installer does after the signature check.
//
// Two kinds of input: gzip bytes are unpacked as they are; anything else is a
// list of entries, one a line, that the target packs into an archive first,
// so that the fuzzer works on paths and links rather than on gzip and tar
// checksums: "<t><path>" or "<t><path>\t<target>", t one of f (file),
// d (folder), l (symbolic link), h (hard link).
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "check.h"
#include "temp_dir.h"
#include "updates/archive.h"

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
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  int count = 0;
  std::size_t start = 0;
  while (start < text.size() && count++ < 64) {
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
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, std::string(rest).c_str());
    archive_entry_set_perm(e, type == 'd' ? 0755 : 0644);
    switch (type) {
      case 'd': archive_entry_set_filetype(e, AE_IFDIR); break;
      case 'l': archive_entry_set_filetype(e, AE_IFLNK); archive_entry_set_symlink(e, std::string(target).c_str()); break;
      case 'h': archive_entry_set_filetype(e, AE_IFREG); archive_entry_set_hardlink(e, std::string(target).c_str()); break;
      default: archive_entry_set_filetype(e, AE_IFREG); archive_entry_set_size(e, 1);
    }
    archive_write_header(a, e);
    if (type != 'd' && type != 'l' && type != 'h') archive_write_data(a, "x", 1);
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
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
  }
  remove_tree(sandbox);
  return 0;
}
