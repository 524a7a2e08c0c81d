// SPDX-License-Identifier: MIT
// ProductionDecode: the phases of kipp::Decoder run in-process, reported like ReferenceDecode.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/console.h"
#include "common/frame.h"
#include "tests/reference/literal_decoder.h"
#include "unkipp/decoder.h"

namespace kipp::reference {

namespace {

// A named temporary file, open for reading and writing, removed again with this object. The
// decoder's meter asks for the archive's size by its name, so the archive needs one.
class NamedTempFile {
 public:
  NamedTempFile() {
    path_ = (std::filesystem::temp_directory_path() / "kipp-decode-XXXXXX").string();
    int fd = mkstemp(path_.data());
    if (fd < 0) throw std::runtime_error("mkstemp");
    file_ = fdopen(fd, "w+b");
    if (file_ == nullptr) {
      close(fd);
      std::remove(path_.c_str());
      throw std::runtime_error("fdopen");
    }
  }
  ~NamedTempFile() {
    std::fclose(file_);
    std::remove(path_.c_str());
  }
  NamedTempFile(const NamedTempFile&) = delete;
  NamedTempFile& operator=(const NamedTempFile&) = delete;

  const char* path() const { return path_.c_str(); }
  std::FILE* file() const { return file_; }

  // Empties the file and leaves it at offset 0 with its flags cleared.
  void Reset() {
    std::fflush(file_);
    if (ftruncate(fileno(file_), 0) != 0) throw std::runtime_error("ftruncate");
    std::rewind(file_);
  }

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
};

// The files of the runs of one thread, made once: making files costs more than decoding a small
// archive.
struct RunFiles {
  NamedTempFile archive, restored;
};

std::string ReadAll(std::FILE* file) {
  std::string bytes;
  std::fflush(file);
  std::rewind(file);
  char block[65536];
  std::size_t n;
  while ((n = std::fread(block, 1, sizeof block, file)) > 0) bytes.append(block, n);
  return bytes;
}

}  // namespace

DecodeOutcome ProductionDecode(const std::string& archive_bytes) {
  thread_local RunFiles run_files;
  NamedTempFile& archive = run_files.archive;
  NamedTempFile& restored = run_files.restored;
  archive.Reset();
  restored.Reset();
  if (!archive_bytes.empty() &&
      std::fwrite(archive_bytes.data(), 1, archive_bytes.size(), archive.file()) != archive_bytes.size()) {
    throw std::runtime_error("cannot write a temporary file");
  }
  if (std::fflush(archive.file()) != 0) throw std::runtime_error("cannot write a temporary file");
  std::rewind(archive.file());

  Files files;
  files.Input = archive.path();
  files.Output = restored.path();
  files.hfInput = archive.file();
  files.hfOutput = restored.file();

  StringConsole console;
  auto decoder = std::make_unique<Decoder>(console, files);
  Status status = decoder->VerifyHeader();
  if (status.ok()) status = decoder->CreateDecodeTable();
  if (status.ok()) status = decoder->DecodeFile();

  DecodeOutcome outcome;
  outcome.ok = status.ok();
  const std::string named = std::string(archive.path()) + ": ";
  outcome.note = status.note().starts_with(named) ? status.note().substr(named.size()) : status.note();
  outcome.console = console.text() + status.message();
  outcome.output = ReadAll(files.hfOutput);
  return outcome;
}

}  // namespace kipp::reference
