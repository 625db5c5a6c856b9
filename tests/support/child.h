// Runs a function in a forked child process and collects its standard output, standard error and
// how it ended. Abort and exit paths are only ever exercised this way.
#pragma once
#include <functional>
#include <string>

namespace nembra_test {

enum class StdoutMode { Pipe, Closed, DevFull };

struct ChildResult {
  int exit_code = -1;  // when it exited
  int signal = 0;      // when a signal ended it
  std::string out;
  std::string err;
  bool exited() const { return signal == 0; }
};

// The child runs fn and exits with its result (after flushing C standard output).
ChildResult run_child(const std::function<int()>& fn, StdoutMode mode = StdoutMode::Pipe);

}  // namespace nembra_test
