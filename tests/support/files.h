// SPDX-License-Identifier: MIT
// Anonymous files for tests that write and read through a FILE.
#pragma once

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "lib/common/callbacks.h"

namespace kipp::test {

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// An anonymous file holding `bytes`, positioned at its start.
inline File TempFile(const std::string& bytes = "") {
  File file(std::tmpfile(), &std::fclose);
  if (!file) throw std::runtime_error("tmpfile");
  std::fwrite(bytes.data(), 1, bytes.size(), file.get());
  std::rewind(file.get());
  return file;
}

// The whole file; its position is left at the end.
inline std::string Contents(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string bytes;
  char block[65536];
  std::size_t n;
  while ((n = std::fread(block, 1, sizeof block, file)) > 0) bytes.append(block, n);
  return bytes;
}

// A sink that writes to a FILE, for the library's writers.
inline std::size_t WriteToFile(void* opaque, const void* data, std::size_t n) {
  return std::fwrite(data, 1, n, static_cast<std::FILE*>(opaque));
}
inline Sink SinkOf(std::FILE* file) { return {&WriteToFile, file}; }

}  // namespace kipp::test
