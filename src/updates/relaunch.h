#pragma once
// plugin:process|restart: ends the event loop; once everything the loop
// owned is gone (the single-instance socket first of all), the program starts
// itself again with its arguments and this process exits with status 0.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"

namespace updates {

class Relauncher {
 public:
  // The executable's path is fixed now: after an update the running file
  // has been replaced and /proc/self/exe no longer names the program.
  Relauncher();
  explicit Relauncher(std::string executable) : executable_(std::move(executable)) {}

  bool requested() const { return requested_; }
  // The call is never answered: the page goes away with the process.
  void request(shell::Responder pending) {
    requested_ = true;
    pending_.push_back(std::move(pending));
  }
  const std::string& executable() const { return executable_; }

  // Starts the program with `args` (without the program name); false and a
  // log line when it cannot be started.
  bool start_again(const std::vector<std::string>& args) const;

 private:
  std::string executable_;
  bool requested_ = false;
  std::vector<shell::Responder> pending_;
};

// The arguments the new process gets: this one's without the program name and
// without links of `scheme`. A link that started this copy was handled here;
// given again it would sign in once more with tokens that may have rotated.
std::vector<std::string> restart_arguments(const std::vector<std::string>& argv, std::string_view scheme);

shell::Plugin process_plugin(std::shared_ptr<Relauncher> relauncher);

}  // namespace updates
