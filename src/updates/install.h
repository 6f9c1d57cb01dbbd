#pragma once
// Replaces the installed program folder with the contents of a verified
// update archive. The old folder is set aside first and put back if anything
// after that fails, so a failed install never leaves the program missing.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "shell/result.h"

namespace updates {

inline constexpr const char* kElevatedMoveFailed = "Failed to move the new app into place";

// Seams of the install steps: the real ones by default, faults in tests.
struct InstallOps {
  // rename(2); returns 0 or the errno.
  std::function<int(const std::string& from, const std::string& to)> rename;
  // Runs a shell command with administrator rights; false when it failed or
  // was cancelled. Default: pkexec /bin/sh -c.
  std::function<bool(const std::string& command)> run_elevated;
  // Where the two temporary folders go; empty: beside the program folder when
  // its parent is writable (renames stay on one file system), else $TMPDIR.
  std::string temp_root;
  ExtractLimits limits;
};
InstallOps default_install_ops();

// The program folder of the running executable, or an error.
shell::Result<std::string> program_folder();

// The command the elevated step runs: quoted paths, old folder put back on failure.
std::string elevated_move_command(const std::string& program_dir, const std::string& new_dir);

shell::Status install_update(std::string_view archive, const std::string& program_dir, const InstallOps& ops);

}  // namespace updates
