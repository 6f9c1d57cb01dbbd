// Update archives (gzip-compressed tar) unpacked into a fresh folder, as the
// installer does after the signature check.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path sandbox = fs::path(fuzz_temp_dir()) / "sandbox";
  const fs::path out = sandbox / "program";
  remove_tree(sandbox);
  fs::create_directories(out);
  auto st = updates::extract_archive(std::string_view(reinterpret_cast<const char*>(data), size), out.string());
  if (!st) FUZZ_CHECK(!st.error().message.empty(), "a refused archive says why");

  // Whatever the outcome, the sandbox holds only the program folder, and
  // every link in it resolves inside it.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(sandbox, ec))
    FUZZ_CHECK(e.path() == out, "nothing lands beside the program folder");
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
