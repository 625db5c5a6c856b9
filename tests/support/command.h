// Runs a shell command as a child process and keeps what it printed: for the tests that drive the
// host CLI.
#pragma once
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace nembra_test {

struct CommandRun {
  int status;       // the exit status; -1 when the command did not exit (a signal ended it)
  std::string out;  // what it wrote to standard output (and whatever the command line merged in)
};

inline CommandRun run_command(const std::string& cmd) {
  CommandRun r{0, {}};
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return CommandRun{-1, {}};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace nembra_test
