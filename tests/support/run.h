// SPDX-License-Identifier: MIT
// Running the built programs from tests, and the files they work on.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kipp::test {

// Paths of the built programs, set by the build.
std::string KippPath();
std::string UnkippPath();

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number when a signal ended it
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `program` with `args` (argv[1] on), standard input fed with `input` and then closed,
// in the working directory `cwd` (the current one when empty), in a session of its own without
// a controlling terminal. Waits at most `timeout_seconds`,
// then kills it (status 128 + SIGKILL).
RunResult Run(const std::string& program, const std::vector<std::string>& args, const std::string& input = "",
              const std::filesystem::path& cwd = {}, int timeout_seconds = 60);

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  // Writes `bytes` to the file `name` in the directory and returns its path.
  std::string Write(const std::string& name, const std::string& bytes) const;

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

// The bytes as two hexadecimal digits each, separated by blanks ("5A 45 50").
std::string Hex(const std::string& bytes);

}  // namespace kipp::test
