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
// the archive once, verifies its signature against the key built into the
// program and unpacks into a folder only root can write, so no file the user
// can change between the prompt and the move ever lands root-owned. It
// replaces only its own folder, and only when root alone can write that
// folder and every folder above it; every step goes by folder handles.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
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
  // renameat(2) of two names in the folder that holds the program folder;
  // returns 0 or the errno.
  std::function<int(int dir_fd, const std::string& from, const std::string& to)> rename;
  // Runs between setting the old folder aside and moving the new one in.
  std::function<void()> between_renames;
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

// What the install mode trusts, none of it from its caller: the key built
// into the program, the path of the running executable and its version.
struct InstallTrust {
  std::string pubkey;      // Base64 of the public key file
  std::string executable;  // absolute path
  std::string version;     // only a newer signed release replaces it
  // Who asked (pkexec's PKEXEC_UID): the archive is read with that user's
  // rights alone. None: nothing is read.
  std::optional<uid_t> caller;
};
// The running program's: `built_in_key`, /proc/self/exe, `version` and
// PKEXEC_UID.
InstallTrust running_program_trust(std::string_view built_in_key, std::string_view version);
// PKEXEC_UID's text: decimal digits of a uid; else none.
std::optional<uid_t> parse_caller_uid(const char* text);

// How long the administrator step waits for the caller's archive to be read.
inline constexpr int kArchiveReadSeconds = 120;

// The program folder of the running executable, or an error.
shell::Result<std::string> program_folder();

// Whether `dir` carries the marker (a regular file, not a link, with the
// exact text); the error says which folder and why it is not replaced.
shell::Status check_program_folder(const std::string& dir);

// Beside the program folder NAME an update keeps the old folder as
// ".NAME.previous" until the new version has started, and unpacks into
// ".NAME.update-new".
std::string previous_folder_name(const std::string& name);
std::string new_folder_name(const std::string& name);

// At start, and before each install: puts back a program folder that a swap
// cut short left set aside, and removes what an earlier update left beside
// it (the old version, once this one runs). Only for a marked folder.
void settle_earlier_update(const std::string& program_dir);

// A verified archive together with its signature: the administrator step
// verifies the same bytes again, against its own key.
struct SignedArchive {
  std::string_view bytes;
  std::string signature;  // Base64 of the signature file
};

shell::Status install_update(const SignedArchive& archive, const std::string& program_dir, const InstallOps& ops);

// The install mode: `args` are what follows kInstallModeFlag (the program
// folder, the archive's path and the signature). It acts only on the folder
// of `trust.executable`, when that folder, its marker and every folder above
// it are root's alone, and only on bytes that verify against `trust.pubkey`.
// Returns the process's exit status; the reason of a failure goes to
// standard error.
int run_install_mode(const std::vector<std::string>& args, const InstallTrust& trust, const InstallOps& ops);

}  // namespace updates
