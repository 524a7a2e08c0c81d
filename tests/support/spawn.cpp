// SPDX-License-Identifier: MIT
#include "tests/support/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace kipp::test {

namespace {

using Clock = std::chrono::steady_clock;

// The argument and environment vectors of a program to start, made before the fork: the child
// of a process with threads may only make async-signal-safe calls.
class ExecVectors {
 public:
  ExecVectors(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& environment)
      : program_(program), args_(args), environment_(environment) {
    argv_.push_back(program_.data());
    for (std::string& arg : args_) argv_.push_back(arg.data());
    argv_.push_back(nullptr);
    for (std::string& entry : environment_) envp_.push_back(entry.data());
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view name(*entry, std::strcspn(*entry, "="));
      bool replaced = false;
      for (const std::string& added : environment_) {
        replaced = replaced || (added.size() > name.size() && added.compare(0, name.size(), name) == 0 &&
                                added[name.size()] == '=');
      }
      if (!replaced) envp_.push_back(*entry);
    }
    envp_.push_back(nullptr);
  }

  // In the child: every signal to its default action and unblocked, then the program.
  [[noreturn]] void Run() {
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(program_.c_str(), argv_.data(), envp_.data());
    _exit(127);
  }

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::vector<std::string> environment_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

int Status(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// After a poll: reads what is ready on each open descriptor into its sink, and closes one at
// its end (or a failed read).
void ReadReady(pollfd (&fds)[2], std::string* const (&sinks)[2]) {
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

int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

RunResult RunWithFileSizeLimit(const std::string& program, const std::vector<std::string>& args, rlim_t max_file_bytes,
                               const std::string& input, int timeout_seconds) {
  RunOptions options;
  options.input = input;
  options.max_file_bytes = max_file_bytes;
  options.timeout_seconds = timeout_seconds;
  return RunWith(program, args, options);
}

RunResult RunWith(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  ExecVectors exec(program, args, options.environment);
  auto is_closed = [&](int fd) {
    return std::find(options.closed.begin(), options.closed.end(), fd) != options.closed.end();
  };
  // pipes[fd]: the pipe of standard descriptor fd, {-1, -1} when it is closed or a file.
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  int input_file = -1;
  if (!options.input_file.empty()) {
    input_file = open(options.input_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (input_file < 0 || lseek(input_file, options.input_offset, SEEK_SET) != options.input_offset) {
      throw std::runtime_error("input file");
    }
  }
  for (int fd = 0; fd < 3; ++fd) {
    if (!is_closed(fd) && !(fd == 0 && input_file >= 0) && pipe(pipes[fd]) != 0) throw std::runtime_error("pipe");
  }
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    setsid();  // no controlling terminal, as in Run()
    for (int fd = 0; fd < 3; ++fd) {
      if (is_closed(fd))
        close(fd);
      else if (fd == 0 && input_file >= 0)
        dup2(input_file, fd);
      else
        dup2(pipes[fd][fd == 0 ? 0 : 1], fd);
    }
    for (auto& ends : pipes) {
      for (int end : ends) {
        if (end >= 0) close(end);
      }
    }
    if (options.max_file_bytes != RLIM_INFINITY) {
      const rlimit limit = {options.max_file_bytes, options.max_file_bytes};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    exec.Run();
  }
  signal(SIGPIPE, SIG_IGN);
  if (input_file >= 0) close(input_file);
  int to_program = pipes[0][1];
  if (to_program >= 0) {
    close(pipes[0][0]);
    // The input is small: a pipe takes it whole.
    if (!options.input.empty() && write(to_program, options.input.data(), options.input.size()) < 0) {
      // The program may have ended without reading it.
    }
    if (!options.keep_input_open) {
      close(to_program);
      to_program = -1;
    }
  }
  RunResult result;
  pollfd fds[2];
  std::string* sinks[2] = {&result.out, &result.err};
  for (int k = 0; k < 2; ++k) {
    fds[k] = {pipes[k + 1][0], POLLIN, 0};
    if (pipes[k + 1][1] >= 0) close(pipes[k + 1][1]);
  }
  auto deadline = Clock::now() + std::chrono::seconds(options.timeout_seconds);
  bool signalled = options.signal == 0;
  int wstatus = 0;
  bool ended = false;
  while (!ended) {
    int left = MillisecondsLeft(deadline);
    if (left == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      result.status = 128 + SIGKILL;
      break;
    }
    if (fds[0].fd >= 0 || fds[1].fd >= 0) {
      if (poll(fds, 2, std::min(left, 5)) < 0 && errno != EINTR) break;
    } else {
      usleep(2000);
    }
    ReadReady(fds, sinks);
    if (fds[0].fd >= 0 && result.out.size() >= options.read_output_bytes) {
      // The reader goes away.
      close(fds[0].fd);
      fds[0].fd = -1;
    }
    if (!signalled && result.out.find(options.signal_after) != std::string::npos) {
      kill(pid, options.signal);
      signalled = true;
    }
    // Once both pipes are at their end (or there are none), the program is waited for.
    if (fds[0].fd < 0 && fds[1].fd < 0 && waitpid(pid, &wstatus, WNOHANG) == pid) {
      result.status = Status(wstatus);
      ended = true;
    }
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  if (to_program >= 0) close(to_program);
  return result;
}

TerminalResult RunOnTerminal(const std::string& program, const std::vector<std::string>& args,
                             const AtPrompt& at_prompt, int timeout_seconds) {
  ExecVectors exec(program, args, {});
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  // From the session's leader: the job's process id, then one byte for each time it stops.
  int report[2];
  if (pipe(report) != 0) throw std::runtime_error("pipe");
  TerminalResult result;
  tcgetattr(slave, &result.before);
  pid_t leader = fork();
  if (leader < 0) throw std::runtime_error("fork");
  if (leader == 0) {
    // A new session whose controlling terminal is the pseudo-terminal. The leader starts the
    // program in a process group of its own and hands it the terminal, as a shell starts a job
    // in the foreground: the terminal's keys then signal the program alone, and as its group
    // has a parent in the session, Ctrl-Z stops it.
    close(master);
    close(report[0]);
    setsid();
    if (ioctl(slave, TIOCSCTTY, 0) != 0) _exit(126);
    int go[2];
    if (pipe(go) != 0) _exit(126);
    pid_t job = fork();
    if (job < 0) _exit(126);
    if (job == 0) {
      setpgid(0, 0);
      char c;
      if (read(go[0], &c, 1) != 1) _exit(126);  // until the terminal is the job's
      for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(slave, fd);
      for (int fd : {slave, report[1], go[0], go[1]}) close(fd);
      exec.Run();
    }
    setpgid(job, job);
    if (tcsetpgrp(slave, job) != 0) _exit(126);
    if (write(go[1], "g", 1) != 1 || write(report[1], &job, sizeof job) != sizeof job) _exit(126);
    int wstatus = 0;
    while (waitpid(job, &wstatus, WUNTRACED) == job && WIFSTOPPED(wstatus)) {
      if (write(report[1], "S", 1) != 1) _exit(126);
    }
    _exit(Status(wstatus));
  }
  close(report[1]);
  // The slave stays open here, so that its settings can be read after the program has ended.
  fcntl(master, F_SETFL, O_NONBLOCK);
  fcntl(report[0], F_SETFL, O_NONBLOCK);
  auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
  auto drain = [&] {
    char buffer[4096];
    ssize_t r;
    while ((r = read(master, buffer, sizeof buffer)) > 0) {
      result.screen.append(buffer, static_cast<std::size_t>(r));
    }
  };
  auto waits_for_key = [&] {
    termios now;
    return tcgetattr(slave, &now) == 0 && (now.c_lflag & ICANON) == 0;
  };
  auto type = [&](const std::string& keys) {
    if (!keys.empty() && write(master, keys.data(), keys.size()) < 0) throw std::runtime_error("write to terminal");
  };
  enum class Step { kPrompt, kStop, kPromptAgain, kDone } step = Step::kPrompt;
  pid_t job = -1;
  std::size_t job_bytes = 0;
  int wstatus = 0;
  while (true) {
    if (MillisecondsLeft(deadline) == 0) {
      if (job > 0) kill(job, SIGKILL);
      kill(leader, SIGKILL);
      waitpid(leader, &wstatus, 0);
      result.status = 128 + SIGKILL;
      break;
    }
    pollfd fd = {master, POLLIN, 0};
    poll(&fd, 1, 5);
    drain();
    bool stopped_now = false;
    char byte;
    while (job_bytes < sizeof job && read(report[0], reinterpret_cast<char*>(&job) + job_bytes, 1) == 1) ++job_bytes;
    while (job_bytes == sizeof job && read(report[0], &byte, 1) == 1) stopped_now = true;
    if (job_bytes < sizeof job) {
      // The job has not been started yet.
    } else if (step == Step::kPrompt && !at_prompt.when_shown.empty()) {
      if (result.screen.find(at_prompt.when_shown) != std::string::npos) {
        if (at_prompt.signal != 0) kill(job, at_prompt.signal);
        type(at_prompt.keys);
        step = Step::kDone;
      }
    } else if (step == Step::kPrompt && waits_for_key()) {
      result.prompted = true;
      if (at_prompt.signal != 0) kill(job, at_prompt.signal);
      if (at_prompt.suspend) {
        type("\x1a");
        step = Step::kStop;
      } else {
        type(at_prompt.keys);
        step = Step::kDone;
      }
    } else if (step == Step::kStop && stopped_now) {
      result.stopped = true;
      tcgetattr(slave, &result.while_stopped);
      tcsetattr(slave, TCSANOW, &result.before);
      kill(job, SIGCONT);
      step = Step::kPromptAgain;
    } else if (step == Step::kPromptAgain && waits_for_key()) {
      result.prompted_again = true;
      type(at_prompt.keys);
      step = Step::kDone;
    }
    if (waitpid(leader, &wstatus, WNOHANG) == leader) {
      result.status = Status(wstatus);
      break;
    }
  }
  drain();
  tcgetattr(slave, &result.after);
  close(master);
  close(slave);
  close(report[0]);
  return result;
}

bool SameTerminalSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace kipp::test
