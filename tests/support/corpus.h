// SPDX-License-Identifier: MIT
// The corpus of real files that the tests use: the two tarballs of tests/data/corpus/ (the
// build gives their directory as KIPP_CORPUS_DIR). They belong to the repository, so a missing
// one is a failure that names the file, never a reason to skip.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/run.h"

namespace kipp::test {

inline const std::vector<std::string>& CorpusNames() {
  static const std::vector<std::string> names = {"calgary", "cantrbry"};
  return names;
}

inline std::filesystem::path CorpusTarball(const std::string& name) {
  return std::filesystem::path(KIPP_CORPUS_DIR) / (name + ".tar.gz");
}

// Why the tarball `name` is not there, or "" when it is.
inline std::string CorpusMissing(const std::string& name) {
  const std::filesystem::path tarball = CorpusTarball(name);
  if (std::filesystem::is_regular_file(tarball)) return "";
  return tarball.string() + " is missing: it is part of the repository (see tests/data/corpus/README.md)";
}

// Unpacks the tarball `name` into `dir`.
inline testing::AssertionResult UnpackCorpus(const std::string& name, const std::filesystem::path& dir) {
  if (std::string missing = CorpusMissing(name); !missing.empty()) return testing::AssertionFailure() << missing;
  RunResult tar = Run("/bin/sh", {"-c", "tar xzf \"$0\" -C \"$1\"", CorpusTarball(name).string(), dir.string()});
  if (tar.status != 0)
    return testing::AssertionFailure() << "tar could not unpack " << CorpusTarball(name) << ": " << tar.err;
  return testing::AssertionSuccess();
}

// The tarball `name` as an uncompressed tar stream: its files' bytes between tar's headers;
// "" when it is missing or does not unpack.
inline std::string CorpusTar(const std::string& name) {
  if (!CorpusMissing(name).empty()) return "";
  RunResult gzip = Run("/bin/sh", {"-c", "gzip -dc \"$0\"", CorpusTarball(name).string()});
  return gzip.status == 0 ? gzip.out : "";
}

// The regular files under `dir`, in name order.
inline std::vector<std::filesystem::path> FilesUnder(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace kipp::test
