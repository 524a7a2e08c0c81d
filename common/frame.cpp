// SPDX-License-Identifier: MIT
#include "common/frame.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/terminal.h"

namespace kipp {

namespace {

constexpr char kBanner[] = "\nHuffman Algorithm based Compression-Decompression Agent";
constexpr char kNotice[] = "\nkipp 1.0, (c) 2026 the kipp developers, static Huffman coding of one file";

// Writes a line on standard error, after what standard output already holds. Where both are
// one terminal, the line begins a line of its own: the console's messages end without a
// newline.
void ReportLine(FileConsole& console, const std::string& line) {
  console.Flush();
  if (!console.at_line_start() && StandardOutputAndErrorShareATerminal()) std::fputc('\n', stderr);
  std::fprintf(stderr, "%s\n", line.c_str());
}

// The report "<name>: <reason>" on standard error; the reason is the system's for errno unless
// given. An empty name shows as ''.
void ReportError(FileConsole& console, const char* name, const char* reason = nullptr) {
  if (reason == nullptr) reason = std::strerror(errno);
  ReportLine(console, std::string(*name == '\0' ? "''" : name) + ": " + reason);
}

}  // namespace

Status WriteFailure(const char* name, int error) {
  return Status::WriteFailed(std::string("\nError writing ") + name + ": " + std::strerror(error));
}

Status ReadFailure(const char* name, int error) {
  return Status::Failure(std::string("\nError reading ") + name + ": " + std::strerror(error));
}

Frame::Frame(const FrameSettings& settings, int argc, char** argv)
    : settings_(settings),
      argc_(argc),
      argv_(argv),
      tstart_(std::chrono::steady_clock::now()),
      console_(stdout) {
  // Before any file is opened.
  KeepStandardDescriptorsOpen();
  ReportFileSizeLimitAsError();
  PrintUsage();
}

Frame::~Frame() { console_.Flush(); }

void Frame::PrintUsage() {
  console_.Write(kBanner);
  console_.Write(kNotice);
  console_.Printf("\nUsage:%s inputfile outputfile", settings_.program);
}

bool Frame::Open() {
  if (argc_ < 3) {
    console_.Write("\nInsufficient Args");
    return false;
  }
  files_.Input = argv_[1];
  files_.Output = argv_[2];

  files_.hfInput = OpenForReading(files_.Input);
  if (files_.hfInput != nullptr && IsDirectory(files_.hfInput)) {
    std::fclose(files_.hfInput);
    files_.hfInput = nullptr;
    errno = EISDIR;
  }
  if (files_.hfInput == nullptr) {
    console_.Write("\n");
    ReportError(console_, files_.Input);
    return false;
  }
  if (!IsSeekable(files_.hfInput)) {
    std::fclose(files_.hfInput);
    files_.hfInput = nullptr;
    console_.Write("\n");
    std::string reason = std::string("not a seekable file (") + settings_.needs_seeking + ")";
    ReportError(console_, files_.Input, reason.c_str());
    return false;
  }
  console_.Printf("\n%s opened successfully", files_.Input);

  // Truncating the output would destroy the input before a byte of it is read.
  if (NamesOpenFile(files_.Output, files_.hfInput)) {
    console_.Printf("\n%s and %s are the same file: nothing done", files_.Input, files_.Output);
    CloseFiles();
    return false;
  }

  if (IsOrdinaryFile(files_.Output)) {
    console_.Flush();
    KeyWait wait(files_.Output);
    console_.Printf("\n%s file exists. Overwrite(y/n)", files_.Output);
    int key = wait.ReadKey();
    if (key < 0) {
      console_.Printf("\n%s left unchanged", files_.Output);
      CloseFiles();
      return false;
    }
    char echo = static_cast<char>(key);
    console_.Write(std::string_view(&echo, 1));
    if (std::tolower(key) == 'n') {
      CloseFiles();
      return false;
    }
  }

  // Write-only, so that a FIFO waits for its reader; the output is written in order, never
  // sought or read, so that a pipe takes it as a file does.
  files_.hfOutput = std::fopen(files_.Output, "wb");
  if (files_.hfOutput == nullptr) {
    int saved = errno;
    CloseFiles();
    errno = saved;
    ReportError(console_, files_.Output);
    return false;
  }
  return true;
}

bool Frame::CloseOutput() {
  if (files_.hfOutput == nullptr) return true;
  bool written = std::ferror(files_.hfOutput) == 0;
  int reason = errno;
  if (std::fclose(files_.hfOutput) != 0) {
    written = false;
    reason = errno;
  }
  files_.hfOutput = nullptr;
  errno = reason;
  return written;
}

void Frame::CloseFiles(bool write_failure_reported) {
  if (files_.hfInput != nullptr) std::fclose(files_.hfInput);
  files_.hfInput = nullptr;
  // A stream whose write failed fails again when it is closed; that failure has its message.
  if (!CloseOutput() && !write_failure_reported) {
    Status failure = WriteFailure(files_.Output);
    console_.Write(failure.message());
  }
}

int Frame::Fail(const Status& status) {
  console_.Write(status.message());
  if (!status.note().empty()) ReportLine(console_, std::string(settings_.program) + ": " + status.note());
  CloseFiles(status.write_failed());
  console_.Flush();
  return 1;
}

int Frame::Finish() {
  if (files_.hfInput != nullptr) std::fclose(files_.hfInput);
  files_.hfInput = nullptr;
  if (!CloseOutput()) {
    console_.Write(WriteFailure(files_.Output).message());
    console_.Flush();
    return 1;
  }
  auto tend = std::chrono::steady_clock::now();
  double seconds = std::chrono::duration<double>(tend - tstart_).count();
  console_.Printf("\nTime:%s\n", FormatSeconds(seconds).c_str());
  console_.Flush();
  return 0;
}

}  // namespace kipp
