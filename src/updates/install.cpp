#include "install.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "shell/fs.h"

namespace updates {

using shell::Error;
using shell::Result;
using shell::Status;

namespace {

namespace fs = std::filesystem;

std::string quote(const std::string& s) {
  gchar* q = g_shell_quote(s.c_str());
  std::string out(q);
  g_free(q);
  return out;
}

// Removes a temporary folder and all it holds; links are removed, not followed.
void remove_tree(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  fs::remove_all(path, ec);
}

Result<std::string> make_temp_dir(const std::string& root, const char* prefix) {
  std::string tmpl = root + "/" + prefix + "XXXXXX";
  if (!g_mkdtemp(tmpl.data())) return Error::failed("cannot create a temporary folder in " + root + ": " + shell::errno_text(errno));
  // Real path, so that no link in the way confuses the secure extraction.
  char real[PATH_MAX];
  if (!realpath(tmpl.c_str(), real)) {
    int err = errno;
    remove_tree(tmpl);
    return Error::failed("cannot resolve " + tmpl + ": " + shell::errno_text(err));
  }
  return std::string(real);
}

void touch(const std::string& path) {
  const char* argv[] = {"touch", path.c_str(), nullptr};
  g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
               static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

InstallOps default_install_ops() {
  InstallOps ops;
  ops.rename = [](const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  ops.run_elevated = [](const std::string& command) {
    const char* argv[] = {"pkexec", "/bin/sh", "-c", command.c_str(), nullptr};
    gint status = 0;
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                      nullptr, &status, nullptr))
      return false;
    return g_spawn_check_wait_status(status, nullptr) != FALSE;
  };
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

std::string elevated_move_command(const std::string& program_dir, const std::string& new_dir) {
  const std::string p = quote(program_dir), n = quote(new_dir);
  // The new folder takes the old one's owner and mode; the old one is kept
  // until the new one is in place and put back if the move fails.
  return "chown -R --reference=" + p + " " + n + " && chmod --reference=" + p + " " + n +
         " && old=$(mktemp -d " + quote(program_dir + ".old-XXXXXX") + ") && mv " + p + " \"$old/current_app\" && " +
         "if mv " + n + " " + p + "; then rm -rf \"$old\"; else rm -rf " + p + "; mv \"$old/current_app\" " + p +
         "; rmdir \"$old\"; exit 1; fi";
}

Status install_update(std::string_view archive, const std::string& program_dir, const InstallOps& ops) {
  std::string root = ops.temp_root;
  if (root.empty()) {
    std::string parent = fs::path(program_dir).parent_path().string();
    root = access(parent.c_str(), W_OK) == 0 ? parent : g_get_tmp_dir();
  }
  // 1. Two fresh folders: one for the old program, one to unpack into.
  auto old_dir = make_temp_dir(root, ".velmora-update-old-");
  if (!old_dir) return old_dir.error();
  auto new_dir = make_temp_dir(root, ".velmora-update-new-");
  if (!new_dir) {
    remove_tree(*old_dir);
    return new_dir.error();
  }
  auto fail = [&](Error e) -> Status {
    remove_tree(*new_dir);
    remove_tree(*old_dir);
    return e;
  };

  // 2. Unpack; a failure here has not touched the installed program.
  if (Status st = extract_archive(archive, *new_dir, ops.limits); !st) return fail(st.error());
  struct stat old_mode;
  if (stat(program_dir.c_str(), &old_mode) == 0) chmod(new_dir->c_str(), old_mode.st_mode & 07777);

  // 3. Set the installed program aside.
  const std::string aside = *old_dir + "/current_app";
  if (int err = ops.rename(program_dir, aside); err != 0) {
    // 4. Not ours to change: ask for administrator rights.
    if (err == EACCES || err == EPERM) {
      if (!ops.run_elevated(elevated_move_command(program_dir, *new_dir))) return fail(Error::failed(kElevatedMoveFailed));
    } else {
      // 5.
      return fail(Error::failed("cannot set the installed program aside: " + shell::errno_text(err)));
    }
  } else {
    // 6. Move the new folder in; put the old one back if that fails.
    std::error_code ec;
    if (fs::symlink_status(program_dir, ec).type() != fs::file_type::not_found) fs::remove_all(program_dir, ec);
    if (int move_err = ops.rename(*new_dir, program_dir); move_err != 0) {
      if (ops.rename(aside, program_dir) != 0)
        return Error::failed("cannot move the new program into place (" + shell::errno_text(move_err) +
                             "), and the previous one stays at " + aside);
      return fail(Error::failed("cannot move the new program into place: " + shell::errno_text(move_err)));
    }
  }
  // 7-8.
  touch(program_dir);
  remove_tree(*new_dir);
  remove_tree(*old_dir);
  return shell::ok_status();
}

}  // namespace updates
