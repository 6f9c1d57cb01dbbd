#pragma once

namespace velmora {

// Builds the application and runs it until the user quits; the process exit status.
int run(int argc, char** argv);

}  // namespace velmora
