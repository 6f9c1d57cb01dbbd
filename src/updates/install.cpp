#include "install.h"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "minisign.h"
#include "shell/fs.h"

namespace updates {

using shell::Error;
using shell::Result;
using shell::Status;

namespace {

namespace fs = std::filesystem;

// Removes a temporary folder and all it holds; links are removed, not followed.
void remove_tree(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Permission answers that send the install to the administrator step.
bool denied(int err) { return err == EACCES || err == EPERM || err == EROFS; }

struct TempDir {
  std::string path;
  int err = 0;
};

TempDir make_temp_dir(const std::string& root, const char* prefix) {
  std::string tmpl = root + "/" + prefix + "XXXXXX";
  if (!g_mkdtemp(tmpl.data())) return {"", errno};
  // Real path, so that no link in the way confuses the secure extraction.
  char real[PATH_MAX];
  if (!realpath(tmpl.c_str(), real)) {
    int err = errno;
    remove_tree(tmpl);
    return {"", err};
  }
  return {real, 0};
}

void touch(const std::string& path) {
  const char* argv[] = {"touch", path.c_str(), nullptr};
  g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
               static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Every entry of `dir` (links themselves, not what they name) to an owner.
void give_tree_to(const std::string& dir, uid_t uid, gid_t gid) {
  if (lchown(dir.c_str(), uid, gid) != 0) return;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (lchown(it->path().c_str(), uid, gid) != 0) return;
}

// Reads a regular file once, never through a link and never from a pipe.
Result<std::string> read_archive_file(const std::string& path, std::uint64_t bound) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::failed("cannot open the update archive " + path + ": " + shell::errno_text(errno));
  struct stat st;
  std::string bytes;
  Status status = shell::ok_status();
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    status = Error::failed("the update archive " + path + " is not a regular file");
  } else if (static_cast<std::uint64_t>(st.st_size) > bound) {
    status = Error::failed("the update archive is larger than " + std::to_string(bound) + " bytes");
  } else {
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        status = Error::failed("cannot read the update archive: " + shell::errno_text(errno));
        break;
      }
      if (n == 0) break;
      // The file may grow after fstat; the bound holds for what is read.
      if (bytes.size() + static_cast<std::size_t>(n) > bound) {
        status = Error::failed("the update archive is larger than " + std::to_string(bound) + " bytes");
        break;
      }
      bytes.append(buf, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  if (!status) return status.error();
  return bytes;
}

struct Replaced {
  Status status = shell::ok_status();
  bool denied = false;  // nothing was changed; the administrator step may do it
};

// Unpacks beside the program folder (one file system, so both renames are
// plain renames), then swaps the folders.
Replaced replace_folder(std::string_view archive, const std::string& program_dir, const InstallOps& ops) {
  const std::string parent = fs::path(program_dir).parent_path().string();
  // 1. Two fresh folders: one for the old program, one to unpack into.
  TempDir old_dir = make_temp_dir(parent, ".velmora-update-old-");
  if (old_dir.path.empty())
    return {Error::failed("cannot create a temporary folder in " + parent + ": " + shell::errno_text(old_dir.err)),
            denied(old_dir.err)};
  TempDir new_dir = make_temp_dir(parent, ".velmora-update-new-");
  if (new_dir.path.empty()) {
    remove_tree(old_dir.path);
    return {Error::failed("cannot create a temporary folder in " + parent + ": " + shell::errno_text(new_dir.err)),
            denied(new_dir.err)};
  }
  auto fail = [&](Error e, bool was_denied = false) -> Replaced {
    remove_tree(new_dir.path);
    remove_tree(old_dir.path);
    return {std::move(e), was_denied};
  };

  // 2. Unpack; a failure here has not touched the installed program.
  if (Status st = extract_archive(archive, new_dir.path, ops.limits); !st) return fail(st.error());
  // The new folder must be one the next update may replace in turn.
  if (!check_program_folder(new_dir.path))
    return fail(Error::failed(std::string("the update archive does not carry the program folder marker ") + kProgramMarker));
  struct stat old_mode;
  if (stat(program_dir.c_str(), &old_mode) == 0) {
    // Root unpacked as root; the folder keeps the owner it had.
    if (geteuid() == 0) give_tree_to(new_dir.path, old_mode.st_uid, old_mode.st_gid);
    chmod(new_dir.path.c_str(), old_mode.st_mode & 07777);
  }

  // 3. Set the installed program aside.
  const std::string aside = old_dir.path + "/current_app";
  if (int err = ops.rename(program_dir, aside); err != 0)
    return fail(Error::failed("cannot set the installed program aside: " + shell::errno_text(err)), denied(err));

  // 4. Move the new folder in; put the old one back if that fails.
  std::error_code ec;
  if (fs::symlink_status(program_dir, ec).type() != fs::file_type::not_found) fs::remove_all(program_dir, ec);
  if (int move_err = ops.rename(new_dir.path, program_dir); move_err != 0) {
    if (ops.rename(aside, program_dir) != 0)
      return {Error::failed("cannot move the new program into place (" + shell::errno_text(move_err) +
                            "), and the previous one stays at " + aside)};
    return fail(Error::failed("cannot move the new program into place: " + shell::errno_text(move_err)));
  }
  // 5-6.
  touch(program_dir);
  remove_tree(new_dir.path);
  remove_tree(old_dir.path);
  return {};
}

// The administrator step: the archive goes to a private file, and the
// program in install mode takes it from there and trusts none of it.
Status install_elevated(const SignedArchive& archive, const std::string& program_dir, const InstallOps& ops) {
  if (ops.elevated_program.empty() || !ops.run_elevated) return Error::failed(kElevatedMoveFailed);
  std::string spool = (ops.spool_dir.empty() ? std::string(g_get_tmp_dir()) : ops.spool_dir) + "/velmora-update-XXXXXX";
  int fd = g_mkstemp_full(spool.data(), O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return Error::failed("cannot keep the update archive for the administrator step: " + shell::errno_text(errno));
  std::string_view rest = archive.bytes;
  bool written = true;
  while (!rest.empty()) {
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  int err = errno;
  close(fd);
  if (!written) {
    g_unlink(spool.c_str());
    return Error::failed("cannot keep the update archive for the administrator step: " + shell::errno_text(err));
  }
  const bool ok = ops.run_elevated({ops.elevated_program, kInstallModeFlag, program_dir, spool, archive.signature,
                                    archive.pubkey});
  g_unlink(spool.c_str());
  return ok ? shell::ok_status() : Status(Error::failed(kElevatedMoveFailed));
}

}  // namespace

InstallOps default_install_ops() {
  InstallOps ops;
  ops.rename = [](const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  ops.run_elevated = [](const std::vector<std::string>& args) {
    std::vector<const char*> argv{"pkexec"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    gint status = 0;
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv.data()), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                      nullptr, &status, nullptr))
      return false;
    return g_spawn_check_wait_status(status, nullptr) != FALSE;
  };
  // Fixed now: once an update has replaced the folder, /proc/self/exe no
  // longer names a file.
  char exe[PATH_MAX];
  if (realpath("/proc/self/exe", exe)) ops.elevated_program = exe;
  return ops;
}

Result<std::string> program_folder() {
  char exe[PATH_MAX];
  if (!realpath("/proc/self/exe", exe)) return Error::failed("Failed to determine updater package extract path.");
  std::string path(exe);
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return Error::failed("Failed to determine updater package extract path.");
  return path.substr(0, slash);
}

Status check_program_folder(const std::string& dir) {
  const std::string marker = dir + "/" + kProgramMarker;
  int fd = open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  bool ok = false;
  if (fd >= 0) {
    struct stat st;
    char buf[256];
    ssize_t n = 0;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) == kProgramMarkerText.size())
      n = read(fd, buf, sizeof buf);
    ok = n == static_cast<ssize_t>(kProgramMarkerText.size()) && std::string_view(buf, static_cast<std::size_t>(n)) == kProgramMarkerText;
    close(fd);
  }
  if (ok) return shell::ok_status();
  return Error::failed("The folder " + dir + " is not a Velmora program folder (it has no " + kProgramMarker +
                       " marker); an update replaces only a folder installed with make install, so nothing was changed.");
}

Status install_update(const SignedArchive& archive, const std::string& program_dir, const InstallOps& ops) {
  if (Status st = check_program_folder(program_dir); !st) return st;
  const std::string parent = fs::path(program_dir).parent_path().string();
  // Only a parent we may write keeps the whole install on this side; the
  // temporary folders never go elsewhere, where a rename would cross file
  // systems.
  if (access(parent.c_str(), W_OK) == 0) {
    Replaced r = replace_folder(archive.bytes, program_dir, ops);
    if (!r.denied) return r.status;
  }
  return install_elevated(archive, program_dir, ops);
}

int run_install_mode(const std::vector<std::string>& args, const InstallOps& ops) {
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "velmora: the update was not installed: %s\n", why.c_str());
    return 1;
  };
  if (args.size() != 4) return fail(std::string("usage: velmora ") + kInstallModeFlag + " PROGRAM_DIR ARCHIVE SIGNATURE PUBKEY");
  if (sodium_init() < 0) return fail("libsodium could not be initialised");
  char real[PATH_MAX];
  if (!realpath(args[0].c_str(), real)) return fail("cannot resolve " + args[0] + ": " + shell::errno_text(errno));
  const std::string program_dir = real;
  if (Status st = check_program_folder(program_dir); !st) return fail(st.error().message);
  // These bytes, read once, are the only ones verified and unpacked.
  auto bytes = read_archive_file(args[1], kMaxArchiveBytes);
  if (!bytes) return fail(bytes.error().message);
  if (Status st = verify_minisign(*bytes, args[3], args[2]); !st) return fail(st.error().message);
  Replaced r = replace_folder(*bytes, program_dir, ops);
  if (!r.status) return fail(r.status.error().message);
  return 0;
}

}  // namespace updates
