#include "relaunch.h"

#include <glib.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "shell/deep_link_service.h"

namespace updates {

Relauncher::Relauncher() {
  char path[PATH_MAX];
  if (realpath("/proc/self/exe", path)) executable_ = path;
}

bool Relauncher::start_again(const std::vector<std::string>& args) const {
  if (executable_.empty()) {
    std::fprintf(stderr, "velmora: cannot relaunch: the program's path is unknown\n");
    return false;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable_.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  GError* err = nullptr;
  // The new process keeps standard input and output, and no other descriptor.
  if (!g_spawn_async(nullptr, argv.data(), nullptr, static_cast<GSpawnFlags>(G_SPAWN_CHILD_INHERITS_STDIN), nullptr,
                     nullptr, nullptr, &err)) {
    std::fprintf(stderr, "velmora: cannot relaunch %s: %s\n", executable_.c_str(), err ? err->message : "unknown error");
    g_clear_error(&err);
    return false;
  }
  return true;
}

std::vector<std::string> restart_arguments(const std::vector<std::string>& argv, std::string_view scheme) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < argv.size(); ++i)
    if (!shell::is_scheme_link(argv[i], scheme)) out.push_back(argv[i]);
  return out;
}

shell::Plugin process_plugin(std::shared_ptr<Relauncher> relauncher) {
  return {"process", [relauncher](shell::Router& router, shell::Runtime& runtime) {
            router.add_service_command("process", "restart", [relauncher, &runtime](const shell::Args&, shell::Responder reply) {
              // No answer: the process goes away. The start itself happens
              // after the loop, when this copy no longer holds the socket.
              relauncher->request(std::move(reply));
              runtime.quit();
            });
          }};
}

}  // namespace updates
