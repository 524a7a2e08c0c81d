// SPDX-License-Identifier: MIT
#include "tests/support/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kipp::test {

// Starts a program with its standard streams on pipes, then feeds its input and collects both
// outputs in one poll loop until the outputs end or the deadline passes. How the program ended is
// folded into a single status number. The rest gives tests a temporary directory that lives as
// long as its object, reading and writing of whole files, and a hexadecimal view of bytes.
std::string KippPath() { return KIPP_PATH; }
std::string UnkippPath() { return UNKIPP_PATH; }

RunResult Run(const std::string& program, const std::vector<std::string>& args, const std::string& input,
              const std::filesystem::path& cwd, int timeout_seconds) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // No controlling terminal: the terminal of whoever runs the tests never answers a question.
    setsid();
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    // The child must drop its copy of in[1] above all: while it held one, its own standard input
    // would never reach the end.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // With out[1] or err[1] still open here, read would never return 0 and the loop would run until
  // the deadline.
  close(in[0]);
  close(out[1]);
  close(err[1]);

  RunResult result;
  std::size_t fed = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  } else {
    // A blocking write of a large input could hang both sides: the child stuck on a full output
    // pipe, this process on a full input pipe.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  bool out_open = true, err_open = true, killed = false;
  // Writing to a program that has already ended now fails with w < 0, which closes the input,
  // instead of ending the test process.
  signal(SIGPIPE, SIG_IGN);
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out[0], POLLIN, 0};
    if (err_open) fds[n++] = {err[0], POLLIN, 0};
    if (in[1] >= 0) fds[n++] = {in[1], POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // After EINTR the revents are still the zeros set above, so the loop below skips them and the
    // time left is computed anew.
    if (poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      if (fds[k].fd == in[1]) {
        // Writes may be partial: if 65536 of 100000 bytes are taken, fed makes the next round
        // start at the remaining 34464.
        ssize_t w = write(in[1], input.data() + fed, input.size() - fed);
        if (w > 0) fed += static_cast<std::size_t>(w);
        if (w < 0 || fed == input.size()) {
          close(in[1]);
          in[1] = -1;
        }
        continue;
      }
      char buffer[65536];
      ssize_t r = read(fds[k].fd, buffer, sizeof buffer);
      if (r <= 0) {
        if (fds[k].fd == out[0])
          out_open = false;
        else
          err_open = false;
        continue;
      }
      (fds[k].fd == out[0] ? result.out : result.err).append(buffer, static_cast<std::size_t>(r));
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  close(err[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // Checked first, so a timeout reports 137 (128 + 9) whatever wstatus holds.
  if (killed)
    result.status = 128 + SIGKILL;
  else if (WIFEXITED(wstatus))
    result.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    result.status = 128 + WTERMSIG(wstatus);
  return result;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kipp-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real name only afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload taking an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& name, const std::string& bytes) const {
  std::string file = (path_ / name).string();
  WriteFile(file, bytes);
  return file;
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  // Unsigned, so that c >> 4 stays within 0 to 15: 0x9C gives 9 and 12, hence "9C".
  for (unsigned char c : bytes) {
    if (!text.empty()) text += ' ';
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

}  // namespace kipp::test
