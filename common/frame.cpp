// SPDX-License-Identifier: MIT
#include "common/frame.h"

#include <fcntl.h>
#include <kipp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/files.h"
#include "common/terminal.h"

namespace kipp {

namespace {

constexpr char kBanner[] = "\nHuffman Algorithm based Compression-Decompression Agent";
constexpr char kNotice[] = "\nkipp 1.0, (c) 2026 the kipp developers, static Huffman coding of one file";
constexpr char kStandardInput[] = "standard input";
constexpr char kStandardOutput[] = "standard output";

// Standard input kept in memory up to this size, in an anonymous file beyond it.
constexpr std::size_t kSpoolMemory = std::size_t{1} << 20;

bool IsDash(const char* name) { return std::strcmp(name, "-") == 0; }

// Writes a line on standard error, after what the console already holds. Where both are one
// terminal, or the console is standard error itself, the line begins a line of its own: the
// console's messages end without a newline.
void ReportLine(FileConsole& console, std::FILE* console_stream, const std::string& line) {
  console.Flush();
  if (!console.at_line_start() && (console_stream == stderr || StandardOutputAndErrorShareATerminal())) {
    std::fputc('\n', stderr);
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

// An empty name shows as ''.
std::string Shown(const char* name) { return *name == '\0' ? "''" : name; }

}  // namespace

Status WriteFailure(const char* name, int error) {
  return Status::WriteFailed(std::string("\nError writing ") + name + ": " + std::strerror(error));
}

Status ReadFailure(const char* name, int error) {
  return Status::Failure(std::string("\nError reading ") + name + ": " + std::strerror(error));
}

std::string QuietLine(const char* program, const Status& status) {
  std::string line = !status.message().empty() ? status.message() : status.note();
  if (line.starts_with("\n")) line.erase(0, 1);
  if (!status.subject().empty() && !status.message().empty()) line = status.subject() + ": " + line;
  return std::string(program) + ": " + line;
}

Frame::Frame(const FrameSettings& settings, int argc, char** argv)
    : settings_(settings), tstart_(std::chrono::steady_clock::now()) {
  // Before any file is opened.
  KeepStandardDescriptorsOpen();
  ReportFileSizeLimitAsError();
  IgnoreBrokenPipe();

  std::string error;
  if (!ParseCommandLine(argc, argv, settings_.decodes, &line_, &error)) {
    CommandLineError(error + " (" + settings_.program + " -h lists the options)");
    return;
  }
  if (line_.help) {
    PrintHelp();
    ended_ = 0;
    return;
  }
  if (line_.version) {
    std::printf("%s %s\n", settings_.program, kipp_version_string());
    ended_ = 0;
    return;
  }
  if (line_.any_option && !NamesAreRight()) return;
  if (line_.names.size() >= 1) input_name_ = line_.names[0];
  if (line_.to_stdout) {
    output_name_ = "-";
  } else if (!line_.test && line_.names.size() >= 2) {
    output_name_ = line_.names[1];
  }

  // The console text goes where the data does not.
  std::FILE* stream = stdout;
  if (output_name_ != nullptr && (IsDash(output_name_) || NamesFileOfData(output_name_, STDOUT_FILENO))) {
    stream = stderr;
  }
  console_.emplace(stream);
  if (!quiet()) PrintUsage();
}

Frame::~Frame() {
  if (console_) console_->Flush();
}

bool Frame::NamesAreRight() {
  const std::string program = settings_.program;
  if (line_.to_stdout && line_.test) {
    CommandLineError("-c and -t exclude each other: -t writes nothing");
    return false;
  }
  const std::size_t wanted = line_.to_stdout || line_.test ? 1 : 2;
  if (line_.names.empty()) {
    CommandLineError("no input name (" + program + " -h shows the usage)");
    return false;
  }
  if (line_.names.size() < wanted) {
    CommandLineError(std::string("no output name: give one, or -c for standard output") +
                     (settings_.decodes ? ", or -t to test the archive" : ""));
    return false;
  }
  if (line_.names.size() > wanted) {
    CommandLineError(std::string("one name too many: '") + line_.names[wanted] + "'" +
                     (wanted == 1 ? " (with -c or -t, the input is the only name)" : ""));
    return false;
  }
  return true;
}

void Frame::CommandLineError(const std::string& error) {
  std::fprintf(stderr, "%s: %s\n", settings_.program, error.c_str());
  ended_ = 1;
}

void Frame::PrintUsage() {
  console_->Write(kBanner);
  console_->Write(kNotice);
  console_->Printf("\nUsage:%s inputfile outputfile", settings_.program);
}

void Frame::PrintHelp() {
  const char* p = settings_.program;
  if (settings_.decodes) {
    std::printf(
        "Usage: %s [OPTION]... ARCHIVE OUTPUT\n"
        "       %s [OPTION]... -c ARCHIVE\n"
        "       %s [OPTION]... -t ARCHIVE\n"
        "Restore the file that kipp compressed into ARCHIVE. A name \"-\" is standard input or output.\n",
        p, p, p);
  } else {
    std::printf(
        "Usage: %s [OPTION]... INPUT OUTPUT\n"
        "       %s [OPTION]... -c INPUT\n"
        "Compress INPUT into the archive OUTPUT with a static Huffman code. A name \"-\" is standard\n"
        "input or output.\n",
        p, p);
  }
  std::printf(
      "\n"
      "  -c, --stdout       write %s to standard output, the console text to standard error\n"
      "  -f, --force        replace an existing OUTPUT without asking%s\n"
      "  -q, --quiet        print nothing but a failure, as one line on standard error\n"
      "%s"
      "  -T, --threads=N    use at most N threads (0, the default: the processors)\n"
      "%s"
      "  -h, --help         print this text and exit\n"
      "  -V, --version      print the version and exit\n"
      "\n"
      "Options come before the names; \"--\" ends them. Exit status: 0 after a complete run,\n"
      "1 after any failure.\n",
      settings_.decodes ? "the restored file" : "the archive",
      settings_.decodes ? ";\n                     read an archive from a terminal"
                        : ";\n                     read data from, or write an archive to, a terminal",
      settings_.decodes ? "  -t, --test         decode the whole archive and check it; write nothing\n" : "",
      settings_.decodes ? ""
                        : "  -C, --check        follow the archive with a check (its size and CRC-32C) that\n"
                          "                     unkipp verifies; recommended for archives that are kept\n"
                          "      --no-check     write no check (the default), undoing an earlier -C\n");
}

void Frame::Message(const std::string& text) {
  if (quiet()) {
    std::fprintf(stderr, "%s: %s\n", settings_.program, text.c_str());
  } else {
    console_->Write("\n" + text);
  }
}

void Frame::Report(const char* name, const char* reason) {
  if (reason == nullptr) reason = std::strerror(errno);
  const std::string line = Shown(name) + ": " + reason;
  if (quiet()) {
    std::fprintf(stderr, "%s: %s\n", settings_.program, line.c_str());
  } else {
    ReportLine(*console_, console_->stream(), line);
  }
}

bool Frame::Open() {
  if (ended_ >= 0) return false;
  if (line_.names.size() < 2 && !line_.any_option) {
    console_->Write("\nInsufficient Args");
    return false;
  }
  const bool to_stdout = output_name_ != nullptr && IsDash(output_name_);
  files_.Output = output_name_ == nullptr ? nullptr : to_stdout ? kStandardOutput : output_name_;
  // An archive on a terminal would be only noise on the screen.
  if (to_stdout && !settings_.decodes && !line_.force && isatty(STDOUT_FILENO)) {
    if (!quiet()) console_->Write("\n");
    Report(kStandardOutput,
           (std::string("a terminal; ") + settings_.program + " does not write an archive to it (use -f to force)").c_str());
    return false;
  }

  if (!OpenInput()) return false;
  if (!quiet()) console_->Printf("\n%s opened successfully", files_.Input);

  // Truncating the output would destroy the input before a byte of it is read.
  const bool same = to_stdout ? S_ISREG(input_stat_.st_mode) && SameFile(fileno(files_.hfInput), STDOUT_FILENO)
                    : files_.Output != nullptr && NamesOpenFile(files_.Output, files_.hfInput);
  if (same) {
    Message(std::string(files_.Input) + " and " + files_.Output + " are the same file: nothing done");
    CloseFiles();
    return false;
  }

  if (files_.Output != nullptr && !to_stdout && IsOrdinaryFile(files_.Output) && !MayReplace()) {
    CloseFiles();
    return false;
  }

  if (files_.input_kind == InputKind::kStream && settings_.needs_seeking != nullptr && !KeepInput()) {
    CloseFiles();
    return false;
  }

  if (files_.Output == nullptr) return true;
  if (to_stdout) {
    files_.hfOutput = fdopen(STDOUT_FILENO, "wb");
    if (files_.hfOutput == nullptr) {
      int saved = errno;
      CloseFiles();
      errno = saved;
      Report(kStandardOutput);
      return false;
    }
    return true;
  }
  return OpenOutputFile();
}

bool Frame::OpenInput() {
  const bool dash = IsDash(input_name_);
  files_.Input = dash ? kStandardInput : input_name_;
  if (dash) {
    int fd = dup(STDIN_FILENO);
    files_.hfInput = fd < 0 ? nullptr : fdopen(fd, "rb");
    if (files_.hfInput == nullptr && fd >= 0) close(fd);
  } else {
    files_.hfInput = OpenForReading(input_name_);
  }
  if (files_.hfInput != nullptr && IsDirectory(files_.hfInput)) {
    std::fclose(files_.hfInput);
    files_.hfInput = nullptr;
    errno = EISDIR;
  }
  if (files_.hfInput == nullptr) {
    if (!quiet()) console_->Write("\n");
    Report(files_.Input);
    return false;
  }
  const int fd = fileno(files_.hfInput);
  fstat(fd, &input_stat_);
  const bool regular = S_ISREG(input_stat_.st_mode);
  // Standard input under its own name (/dev/stdin) too; a device such as /dev/null aside.
  input_is_standard_input_ = dash || (!S_ISCHR(input_stat_.st_mode) && SameFile(fd, STDIN_FILENO)) ||
                             (isatty(fd) && SameFile(fd, STDIN_FILENO));
  auto refuse = [&](const std::string& reason) {
    std::fclose(files_.hfInput);
    files_.hfInput = nullptr;
    if (!quiet()) console_->Write("\n");
    Report(files_.Input, reason.c_str());
    return false;
  };
  const bool stream_reader = settings_.needs_seeking == nullptr;
  if (isatty(fd) && !line_.force && (stream_reader || input_is_standard_input_)) {
    return refuse(std::string("a terminal; ") + settings_.program + " does not read " +
                  (settings_.decodes ? "an archive" : "data") + " typed on it (use -f to force)");
  }
  if (regular) {
    files_.input_kind = InputKind::kFile;
    if (dash) {
      // Standard input begins where its file stands, as for any program that reads it.
      off_t at = lseek(fd, 0, SEEK_CUR);
      files_.input_base = at > 0 ? static_cast<std::uint64_t>(at) : 0;
      files_.input_size = MeterReference{nullptr, fd, static_cast<std::int64_t>(files_.input_base)};
    }
    return true;
  }
  if (!dash && IsSeekable(files_.hfInput)) {
    // A device that can be read from a given position: read as a file, as it always was.
    files_.input_kind = InputKind::kFile;
    return true;
  }
  if (!stream_reader && !input_is_standard_input_) {
    return refuse(std::string("not a seekable file (") + settings_.needs_seeking + ")");
  }
  // A pipe or the like: no size for the meter.
  files_.input_kind = InputKind::kStream;
  files_.input_size = MeterReference{};
  return true;
}

bool Frame::MayReplace() {
  if (line_.force) return true;
  // No key to ask for: the data comes where the key would, no text may be printed, or a
  // script gave options and no terminal; zstd's refusal, which reads no byte.
  if (input_is_standard_input_ || quiet() || (line_.any_option && !isatty(STDIN_FILENO))) {
    Message(std::string(files_.Output) + " exists; use -f to replace it");
    return false;
  }
  console_->Flush();
  KeyWait wait(files_.Output, fileno(console_->stream()));
  console_->Printf("\n%s file exists. Overwrite(y/n)", files_.Output);
  int key = wait.ReadKey();
  if (key < 0) {
    console_->Printf("\n%s left unchanged", files_.Output);
    return false;
  }
  char echo = static_cast<char>(key);
  console_->Write(std::string_view(&echo, 1));
  return std::tolower(key) != 'n';
}

bool Frame::KeepInput() {
  StreamSource source(fileno(files_.hfInput));
  Spool spool = SpoolStream(source, kSpoolMemory);
  if (spool.read_error != 0) {
    Message(std::string("Error reading ") + files_.Input + ": " + std::strerror(spool.read_error));
    return false;
  }
  if (spool.file_error != 0) {
    Message(std::string("Error keeping ") + files_.Input + " in a temporary file in " + spool.directory + ": " +
            std::strerror(spool.file_error));
    return false;
  }
  std::fclose(files_.hfInput);
  files_.hfInput = nullptr;
  if (spool.fd < 0) {
    files_.input_kind = InputKind::kMemory;
    files_.input_bytes = std::move(spool.bytes);
    files_.input_size = MeterReference{nullptr, -1, 0, static_cast<std::int64_t>(files_.input_bytes.size())};
    return true;
  }
  files_.hfInput = fdopen(spool.fd, "rb");
  if (files_.hfInput == nullptr) {
    close(spool.fd);
    Message(std::string("Error reading ") + files_.Input + ": " + std::strerror(errno));
    return false;
  }
  files_.input_kind = InputKind::kFile;
  files_.input_base = 0;
  files_.input_size = MeterReference{nullptr, spool.fd};
  return true;
}

bool Frame::OpenOutputFile() {
  int fd = OpenOutput(files_.Output);
  files_.hfOutput = fd < 0 ? nullptr : fdopen(fd, "wb");
  if (files_.hfOutput == nullptr) {
    int saved = errno;
    if (fd >= 0) close(fd);
    KeepOutput();
    CloseFiles();
    errno = saved;
    Report(files_.Output);
    return false;
  }
  output_is_named_file_ = IsRegularFile(fd);
  return true;
}

void Frame::CopyMetadata() {
  if (!output_is_named_file_ || files_.hfOutput == nullptr || !S_ISREG(input_stat_.st_mode)) return;
  const int fd = fileno(files_.hfOutput);
  auto warn = [&](const char* what) {
    if (quiet()) return;
    const std::string line = std::string(settings_.program) + ": " + files_.Output + ": cannot take the " + what +
                             " of " + files_.Input + ": " + std::strerror(errno);
    ReportLine(*console_, console_->stream(), line);
  };
  if (fchmod(fd, input_stat_.st_mode & 0777) != 0) warn("permissions");
  const timespec times[2] = {input_stat_.st_atim, input_stat_.st_mtim};
  if (futimens(fd, times) != 0) warn("times");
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
    Message(failure.message().substr(1));
  }
  KeepOutput();
}

int Frame::Fail(const Status& status) {
  if (quiet()) {
    std::fprintf(stderr, "%s\n", QuietLine(settings_.program, status).c_str());
  } else {
    console_->Write(status.message());
    if (!status.note().empty()) {
      ReportLine(*console_, console_->stream(), std::string(settings_.program) + ": " + status.note());
    }
  }
  CloseFiles(status.write_failed());
  if (console_) console_->Flush();
  return 1;
}

int Frame::Finish() {
  if (files_.hfInput != nullptr) std::fclose(files_.hfInput);
  files_.hfInput = nullptr;
  CopyMetadata();
  const bool closed = CloseOutput();
  KeepOutput();
  if (!closed) {
    Message(WriteFailure(files_.Output).message().substr(1));
    console_->Flush();
    return 1;
  }
  if (!quiet()) {
    auto tend = std::chrono::steady_clock::now();
    double seconds = std::chrono::duration<double>(tend - tstart_).count();
    console_->Printf("\nTime:%s\n", FormatSeconds(seconds).c_str());
  }
  console_->Flush();
  return 0;
}

}  // namespace kipp
