#include "archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <set>
#include <vector>

#include "shell/fs.h"

namespace updates {

using shell::Error;
using shell::Result;
using shell::Status;

namespace {

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string message_of(archive* a, const std::string& what) {
  const char* m = archive_error_string(a);
  return what + (m ? std::string(": ") + m : std::string());
}

// A write error names the system's reason too ("No space left on device"):
// libarchive keeps it apart from its own text.
std::string write_message(archive* a, const std::string& what) {
  std::string text = message_of(a, what);
  if (int err = archive_errno(a); err > 0) text += " (" + shell::errno_text(err) + ")";
  return text;
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

// A symbolic link may point anywhere inside the new folder, never out of it.
bool link_stays_inside(std::string_view link_rel_path, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  long depth = static_cast<long>(components(link_rel_path).size()) - 1;  // folders above the link
  for (std::string_view part : components(target)) {
    depth += part == ".." ? -1 : 1;
    if (depth < 0) return false;
  }
  return true;
}

// Whether `rel`, or a folder above it when `itself` is false, is a symbolic
// link that an earlier entry made. The lexical checks above judge each path
// as written; a link made earlier changes where a later path really leads
// (`a/up -> ..` makes `a/up/...` a path one level higher than it reads).
bool passes_link(const std::set<std::string>& links, std::string_view rel, bool itself) {
  if (links.empty()) return false;
  std::string prefix;
  auto parts = components(rel);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    prefix += (prefix.empty() ? "" : "/") + std::string(parts[i]);
    if ((itself || i + 1 < parts.size()) && links.contains(prefix)) return true;
  }
  return false;
}

// Whether a link at `link_rel_path` whose `target` was found inside resolves
// through a link an earlier entry made. The last part may be one: a chain of
// links (libx.so -> libx.so.1 -> libx.so.1.2) ends where the last one points,
// which was checked in its own place.
bool target_passes_link(const std::set<std::string>& links, std::string_view link_rel_path, std::string_view target) {
  if (links.empty()) return false;
  auto at = components(link_rel_path);
  std::vector<std::string> path(at.begin(), at.end());
  path.pop_back();  // the folder holding the link
  auto parts = components(target);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") {
      if (!path.empty()) path.pop_back();
      continue;
    }
    path.emplace_back(parts[i]);
    std::string joined;
    for (const std::string& p : path) joined += (joined.empty() ? "" : "/") + p;
    if (i + 1 < parts.size() && links.contains(joined)) return true;
  }
  return false;
}

// libarchive writes by path. Paths relative to a working folder set to the
// folder's handle keep every step below that very folder, whatever happens
// meanwhile to the path that leads to it. The working folder is made this
// thread's own first (unshare(CLONE_FS)), so the rest of the process keeps
// its own; the updater unpacks on a thread of its own, the administrator
// step in a process of one thread.
class WorkingFolder {
 public:
  explicit WorkingFolder(int dir_fd) {
    if (unshare(CLONE_FS) != 0) {
      err_ = errno;
      return;
    }
    saved_ = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (saved_ < 0 || fchdir(dir_fd) != 0) {
      err_ = errno;
      return;
    }
    entered_ = true;
  }
  ~WorkingFolder() {
    if (int err = leave(); err != 0)
      std::fprintf(stderr, "updater: cannot return to the working folder: %s\n", shell::errno_text(err).c_str());
    if (saved_ >= 0) close(saved_);
  }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  int error() const { return entered_ ? 0 : err_; }
  // Back to the folder this thread was in; 0 or the errno. Where that fails,
  // "/" at least: no later relative path of this thread may land in the
  // unpacked tree.
  int leave() {
    if (!entered_) return 0;
    entered_ = false;
    if (fchdir(saved_) == 0) return 0;
    const int err = errno;
    if (chdir("/") != 0) std::abort();
    return err;
  }

 private:
  int saved_ = -1;
  int err_ = 0;
  bool entered_ = false;
};

// Where the link at `rel` leads on the tree as written below `dir_fd`, one
// component at a time (links met on the way are followed by their text, a
// bounded number of times); false when it leaves the tree. Parts that do not
// exist are taken as written. The folders walked are never links themselves,
// so no lookup here follows one.
constexpr int kMaxLinkHops = 40;

bool resolves_inside(int dir_fd, std::string_view rel) {
  std::vector<std::string> at;
  std::deque<std::string> todo;
  for (std::string_view p : components(rel)) todo.emplace_back(p);
  int hops = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(std::move(part));
    std::string path;
    for (const std::string& p : at) path += (path.empty() ? "" : "/") + p;
    struct stat st;
    if (fstatat(dir_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (++hops > kMaxLinkHops) return false;
    char target[PATH_MAX];
    ssize_t n = readlinkat(dir_fd, path.c_str(), target, sizeof target);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof target) || target[0] == '/') return false;
    at.pop_back();
    auto parts = components(std::string_view(target, static_cast<std::size_t>(n)));
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.emplace_front(*it);
  }
  return true;
}

// What already lies at an entry's path may be replaced only by its like: a
// file by a file, a folder by a folder. A link is never replaced, nor turned
// into or out of anything: another link checked earlier may lead through it.
bool may_replace(const struct stat& was, mode_t type, bool hard) {
  if (S_ISDIR(was.st_mode)) return type == AE_IFDIR && !hard;
  if (S_ISREG(was.st_mode)) return type == AE_IFREG || hard;
  return false;
}

}  // namespace

Result<std::string> strip_top_folder(std::string_view entry_path) {
  if (!entry_path.empty() && entry_path.front() == '/')
    return Error::failed("refused archive entry with an absolute path: " + std::string(entry_path));
  auto parts = components(entry_path);
  std::string rest;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") return Error::failed("refused archive entry with a parent-folder component: " + std::string(entry_path));
    if (i == 0) continue;
    rest += (rest.empty() ? "" : "/") + std::string(parts[i]);
  }
  return rest;
}

Status extract_archive(std::string_view bytes, const std::string& dir, ExtractLimits limits) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::failed("cannot open " + dir + ": " + shell::errno_text(errno));
  Status st = extract_archive(bytes, fd, limits);
  close(fd);
  return st;
}

namespace {

Status extract_here(std::string_view bytes, int dir_fd, ExtractLimits limits) {
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return Error::failed(message_of(in.get(), "cannot read the update archive"));

  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  // Paths are relative to the working folder; "..", links in the way and
  // absolute entry names are refused both here and by libarchive.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  archive_write_disk_set_standard_lookup(out.get());

  std::uint64_t total = 0, count = 0;
  std::set<std::string> links;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return Error::failed(message_of(in.get(), "cannot read the update archive"));
    if (++count > limits.max_entries)
      return Error::failed("the update archive has more than " + std::to_string(limits.max_entries) + " entries");
    const char* name = archive_entry_pathname(entry);
    auto rel = strip_top_folder(name ? name : "");
    if (!rel) return rel.error();
    if (rel->empty()) continue;  // the top folder itself
    if (components(*rel).size() > limits.max_depth)
      return Error::failed("refused archive entry more than " + std::to_string(limits.max_depth) +
                           " folders deep: " + std::string(name));

    const char* hard = archive_entry_hardlink(entry);
    const mode_t type = archive_entry_filetype(entry);
    if (!hard && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return Error::failed("refused archive entry of an unsupported type: " + std::string(name));
    const std::string through_link = "refused archive entry through a link made by an earlier entry: " + std::string(name);
    if (passes_link(links, *rel, false)) return Error::failed(through_link);
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!link_stays_inside(*rel, target ? target : ""))
        return Error::failed("refused symbolic link pointing outside the program folder: " + std::string(name));
      if (target_passes_link(links, *rel, target)) return Error::failed(through_link);
    }
    if (hard) {
      auto hard_rel = strip_top_folder(hard);
      if (!hard_rel) return hard_rel.error();
      if (hard_rel->empty()) return Error::failed("refused hard link to the top folder: " + std::string(name));
      if (passes_link(links, *hard_rel, true)) return Error::failed(through_link);
      archive_entry_set_hardlink(entry, hard_rel->c_str());
    }
    if (struct stat was; fstatat(dir_fd, rel->c_str(), &was, AT_SYMLINK_NOFOLLOW) == 0 && !may_replace(was, type, hard != nullptr))
      return Error::failed("refused archive entry in place of an earlier link or an entry of another type: " + std::string(name));
    // Kept as written below the top folder, which is how later entries name it.
    if (type == AE_IFLNK && !hard) links.insert(*rel);
    if (type == AE_IFREG && archive_entry_size_is_set(entry)) {
      total += static_cast<std::uint64_t>(archive_entry_size(entry));
      if (total > limits.max_total_bytes)
        return Error::failed("the update archive unpacks to more than " + std::to_string(limits.max_total_bytes) + " bytes");
    }
    archive_entry_set_pathname(entry, rel->c_str());
    // No setuid or setgid file or folder, whoever unpacks: as root, libarchive
    // keeps them when the archive's owner matches.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & ~mode_t{06000});

    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
      return Error::failed(write_message(out.get(), "cannot unpack " + *rel));
    if (archive_entry_size(entry) > 0) {
      const void* block;
      size_t size;
      la_int64_t offset;
      std::uint64_t written = 0;
      for (;;) {
        int r = archive_read_data_block(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return Error::failed(message_of(in.get(), "cannot read the update archive"));
        // The header's size is what was counted; data beyond it is refused.
        written += size;
        if (written > static_cast<std::uint64_t>(archive_entry_size(entry)))
          return Error::failed("archive entry larger than its header says: " + *rel);
        // A failed write(2) comes back as ARCHIVE_WARN: anything but OK is
        // a file that is not whole.
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
          return Error::failed(write_message(out.get(), "cannot unpack " + *rel));
      }
    }
    // Finishing pads a short file to its size with a hole; a warning here is
    // a file that is not what the archive holds.
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return Error::failed(write_message(out.get(), "cannot unpack " + *rel));
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return Error::failed(write_message(out.get(), "cannot finish unpacking"));
  // Each link was judged by its text when it came; a later entry may have
  // changed what lies on its way. Judged again on the tree as written.
  for (const std::string& link : links)
    if (!resolves_inside(dir_fd, link)) {
      // The refused tree goes, but until then it holds no link at all.
      for (const std::string& l : links) unlinkat(dir_fd, l.c_str(), 0);
      return Error::failed("refused symbolic link that leads outside the program folder as unpacked: " + link);
    }
  return shell::ok_status();
}

}  // namespace

Status extract_archive(std::string_view bytes, int dir_fd, ExtractLimits limits) {
  WorkingFolder here(dir_fd);
  if (here.error() != 0) return Error::failed("cannot enter the folder to unpack into: " + shell::errno_text(here.error()));
  Status st = extract_here(bytes, dir_fd, limits);
  if (int err = here.leave(); err != 0 && st)
    return Error::failed("cannot return to the working folder after unpacking: " + shell::errno_text(err));
  return st;
}

}  // namespace updates
