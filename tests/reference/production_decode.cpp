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

// A named temporary file, removed again when this goes out of scope. The decoder's meter asks
// for the archive's size by its name, so the archive needs one.
class NamedTempFile {
 public:
  NamedTempFile() {
    path_ = (std::filesystem::temp_directory_path() / "kipp-decode-XXXXXX").string();
    int fd = mkstemp(path_.data());
    if (fd < 0) throw std::runtime_error("mkstemp");
    close(fd);
  }
  ~NamedTempFile() { std::remove(path_.c_str()); }
  NamedTempFile(const NamedTempFile&) = delete;
  NamedTempFile& operator=(const NamedTempFile&) = delete;

  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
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
  NamedTempFile archive, restored;
  {
    std::FILE* out = std::fopen(archive.path(), "wb");
    if (out == nullptr) throw std::runtime_error("cannot open a temporary file");
    bool written = archive_bytes.empty() ||
                   std::fwrite(archive_bytes.data(), 1, archive_bytes.size(), out) == archive_bytes.size();
    if (std::fclose(out) != 0 || !written) throw std::runtime_error("cannot write a temporary file");
  }

  Files files;
  files.Input = archive.path();
  files.Output = restored.path();
  files.hfInput = std::fopen(files.Input, "rb");
  files.hfOutput = std::fopen(files.Output, "w+b");
  if (files.hfInput == nullptr || files.hfOutput == nullptr) {
    if (files.hfInput != nullptr) std::fclose(files.hfInput);
    if (files.hfOutput != nullptr) std::fclose(files.hfOutput);
    throw std::runtime_error("cannot open the temporary files");
  }

  StringConsole console;
  auto decoder = std::make_unique<Decoder>(console, files);
  Status status = decoder->VerifyHeader();
  if (status.ok()) status = decoder->CreateDecodeTable();
  if (status.ok()) status = decoder->DecodeFile();

  DecodeOutcome outcome;
  outcome.ok = status.ok();
  outcome.note = !status.note().empty();
  outcome.console = console.text() + status.message();
  outcome.output = ReadAll(files.hfOutput);
  std::fclose(files.hfInput);
  std::fclose(files.hfOutput);
  return outcome;
}

}  // namespace kipp::reference
