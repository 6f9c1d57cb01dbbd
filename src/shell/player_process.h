#pragma once
// The player process: the program started again in a hidden mode, inside the
// sandbox the host builds for it, with libmpv and the channel to the host as
// its only company. It demuxes and decodes what the sources serve, renders
// with mpv's software renderer into shared memory and reports to the host.
namespace shell {

// argv[1] of the hidden mode; argv[2] is the channel's descriptor.
inline constexpr const char* kPlayerProcessFlag = "--player-process";

// Runs the player on the channel until the host says quit or goes away.
// Returns the process's exit status.
int player_process_main(int argc, char** argv);

}  // namespace shell
