#pragma once
// Replaces the installed program folder with the contents of a verified
// update archive. The old folder is set aside first and put back if anything
// after that fails, so a failed install never leaves the program missing.
//
// Only a folder that carries the program folder marker is ever replaced: the
// executable may just as well sit alone in ~/.local/bin, and replacing that
// folder would delete every other program in it.
//
// When the folder's parent is not ours to write, the administrator step runs
// this program again in install mode (`kInstallModeFlag`): as root it reads
// the archive once, verifies its signature itself and unpacks into a folder
// only root can write, so no file the user can change between the prompt
// and the move ever lands root-owned.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "shell/result.h"

namespace updates {

inline constexpr const char* kElevatedMoveFailed = "Failed to move the new app into place";

// The marker: a file of this name and exactly this content in the program
// folder. `make install` writes it and every release archive carries it.
inline constexpr const char* kProgramMarker = ".velmora-program";
inline constexpr std::string_view kProgramMarkerText = "velmora program folder: an update replaces this whole folder\n";

// The first argument of the elevated step.
inline constexpr const char* kInstallModeFlag = "--install-update";

// The largest archive the install mode reads (as the download's bound).
inline constexpr std::uint64_t kMaxArchiveBytes = 512ull << 20;

// Seams of the install steps: the real ones by default, faults in tests.
struct InstallOps {
  // rename(2); returns 0 or the errno.
  std::function<int(const std::string& from, const std::string& to)> rename;
  // Runs a program with administrator rights; false when it failed or was
  // cancelled. Default: pkexec.
  std::function<bool(const std::vector<std::string>& argv)> run_elevated;
  // The program the administrator step runs in install mode; default: this
  // executable, as it was when the ops were made.
  std::string elevated_program;
  // Where the archive waits for the administrator step; empty: $TMPDIR.
  std::string spool_dir;
  ExtractLimits limits;
};
InstallOps default_install_ops();

// The program folder of the running executable, or an error.
shell::Result<std::string> program_folder();

// Whether `dir` carries the marker (a regular file, not a link, with the
// exact text); the error says which folder and why it is not replaced.
shell::Status check_program_folder(const std::string& dir);

// A verified archive together with what verified it: the administrator step
// verifies the same bytes again.
struct SignedArchive {
  std::string_view bytes;
  std::string signature;  // Base64 of the signature file
  std::string pubkey;     // Base64 of the public key file
};

shell::Status install_update(const SignedArchive& archive, const std::string& program_dir, const InstallOps& ops);

// The install mode: `args` are what follows kInstallModeFlag (the program
// folder, the archive's path, the signature and the public key). Returns the
// process's exit status; the reason of a failure goes to standard error.
int run_install_mode(const std::vector<std::string>& args, const InstallOps& ops);

}  // namespace updates
