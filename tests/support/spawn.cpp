// SPDX-License-Identifier: MIT
#include "tests/support/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace kipp::test {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Exec(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(127);
}

int Status(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

RunResult RunWithFileSizeLimit(const std::string& program, const std::vector<std::string>& args,
                               rlim_t max_file_bytes, const std::string& input,
                               int timeout_seconds) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    rlimit limit = {max_file_bytes, max_file_bytes};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    signal(SIGXFSZ, SIG_DFL);
    Exec(program, args);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  signal(SIGPIPE, SIG_IGN);
  // The input is small: a pipe takes it whole.
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
    // The program may have ended without reading it.
  }
  close(in[1]);

  RunResult result;
  auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
  bool killed = false;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int left = MillisecondsLeft(deadline);
    if (left == 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds, 2, left) < 0 && errno != EINTR) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buffer[65536];
      ssize_t r = read(fds[k].fd, buffer, sizeof buffer);
      if (r <= 0) {
        close(fds[k].fd);
        fds[k].fd = -1;
      } else {
        sinks[k]->append(buffer, static_cast<std::size_t>(r));
      }
    }
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  result.status = killed ? 128 + SIGKILL : Status(wstatus);
  return result;
}

TerminalResult RunOnTerminal(const std::string& program, const std::vector<std::string>& args,
                             const AtPrompt& at_prompt, int timeout_seconds) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  TerminalResult result;
  tcgetattr(slave, &result.before);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // A new session whose controlling terminal is the pseudo-terminal, so that the terminal's
    // interrupt keys signal the program.
    setsid();
    if (ioctl(slave, TIOCSCTTY, 0) != 0) _exit(126);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(slave, fd);
    close(master);
    close(slave);
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    Exec(program, args);
  }
  // The slave stays open here, so that its settings can be read after the program has ended.
  fcntl(master, F_SETFL, O_NONBLOCK);
  auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
  auto drain = [&] {
    char buffer[4096];
    ssize_t r;
    while ((r = read(master, buffer, sizeof buffer)) > 0) {
      result.screen.append(buffer, static_cast<std::size_t>(r));
    }
  };
  int wstatus = 0;
  bool ended = false;
  while (!ended) {
    if (MillisecondsLeft(deadline) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      result.status = 128 + SIGKILL;
      break;
    }
    pollfd fd = {master, POLLIN, 0};
    poll(&fd, 1, 5);
    drain();
    if (!result.prompted) {
      termios now;
      if (tcgetattr(slave, &now) == 0 && (now.c_lflag & ICANON) == 0) {
        result.prompted = true;
        if (at_prompt.signal != 0) kill(pid, at_prompt.signal);
        if (!at_prompt.keys.empty() && write(master, at_prompt.keys.data(), at_prompt.keys.size()) < 0) {
          throw std::runtime_error("write to terminal");
        }
      }
    }
    pid_t done = waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) {
      ended = true;
      result.status = Status(wstatus);
    }
  }
  drain();
  tcgetattr(slave, &result.after);
  close(master);
  close(slave);
  return result;
}

bool SameTerminalSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace kipp::test
