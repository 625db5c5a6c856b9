// Runs a test function in a forked child and collects its output and how it ended.
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace nembra_test {

ChildResult run_child(const std::function<int()>& fn, StdoutMode mode) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) std::abort();
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    switch (mode) {
      case StdoutMode::Pipe: dup2(out_pipe[1], 1); break;
      case StdoutMode::Closed: close(1); break;
      case StdoutMode::DevFull: {
        int fd = open("/dev/full", O_WRONLY);
        dup2(fd, 1);
        close(fd);
        break;
      }
    }
    dup2(err_pipe[1], 2);
    close(out_pipe[1]);
    close(err_pipe[1]);
    int rc = fn();
    std::fflush(stdout);
    _exit(rc);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  ChildResult r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
    // Under user-mode emulation the emulator itself notes a child ended by a signal, last on its
    // standard error; that line is not the child's output.
    if constexpr (sizeof(NEMBRA_TEST_EMULATOR) > 1) {
      constexpr std::string_view note = "qemu: uncaught target signal ";
      const std::size_t at = r.err.rfind(note);
      if (at != std::string::npos && (at == 0 || r.err[at - 1] == '\n') && r.err.find('\n', at) == r.err.size() - 1)
        r.err.erase(at);
    }
  }
  return r;
}

}  // namespace nembra_test
