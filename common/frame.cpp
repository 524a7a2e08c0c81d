// SPDX-License-Identifier: MIT
#include "common/frame.h"

#include <fcntl.h>
#include <kipp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "common/files.h"
#include "common/terminal.h"

namespace kipp {

namespace {

// The console's texts open with a newline instead of ending with one, so each closes the line
// before it. Code that reuses such a text on standard error has to take the first character off,
// as QuietLine and the callers of Message do.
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

// The text starts with a newline for the console. Callers that hand it to Message, which adds its
// own, drop that first character with substr(1).
Status WriteFailure(const char* name, int error) {
  return Status::WriteFailed(std::string("\nError writing ") + name + ": " + std::strerror(error));
}

Status ReadFailure(const char* name, int error) {
  return Status::Failure(std::string("\nError reading ") + name + ": " + std::strerror(error));
}

// Builds the one line a quiet run prints. The status's own line comes first, then its message, and
// its note only when the message is empty; the subject goes before a line or a message but not
// before a note. With program "kipp", no subject and the message "\nError reading a: Input/output
// error", the result is "kipp: Error reading a: Input/output error".
std::string QuietLine(const char* program, const Status& status) {
  if (!status.line().empty()) {
    const std::string about = status.subject().empty() ? "" : status.subject() + ": ";
    return std::string(program) + ": " + about + status.line();
  }
  std::string line = !status.message().empty() ? status.message() : status.note();
  if (line.starts_with("\n")) line.erase(0, 1);
  if (!status.subject().empty() && !status.message().empty()) line = status.subject() + ": " + line;
  return std::string(program) + ": " + line;
}

// Parses the command line and settles the form of the run, but opens neither input nor output.
// Each early return for help, the version or a wrong command line first sets ended_ to the exit
// status, and Run returns that at once. The many-names form leaves the names to OpenJob; the other
// form stores them here.
Frame::Frame(const FrameSettings& settings, int argc, char** argv)
    : settings_(settings), tstart_(std::chrono::steady_clock::now()) {
  // Before any file is opened.
  closed_at_start_ = KeepStandardDescriptorsOpen();
  // The mask can only be read by setting it, so it is changed for a moment and put back at once.
  // CopyMetadata needs it later to compute the permissions of a new output that has no regular
  // file as its input.
  umask_ = umask(022);
  umask(umask_);
  ReportFileSizeLimitAsError();
  IgnoreBrokenPipe();

  std::string error;
  if (!ParseCommandLine(argc, argv, &line_, &error)) {
    CommandLineError(error + " (" + settings_.program + " -h lists the options)");
    return;
  }
  // kipp -d works as unkipp, under its own name.
  if (line_.decompress || line_.test || line_.list) {
    // settings_ is this frame's own, so the change lasts for the whole run. A null needs_seeking
    // marks a coder that reads its input as a stream: OpenInput then accepts pipes by name, and
    // Open skips KeepInput.
    settings_.decodes = true;
    settings_.needs_seeking = nullptr;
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
  coders_ = Coders(line_.threads);
  // One of these options alone selects the many-names form, even for a single name. -c and -t do
  // so only with two names or more: "-c a" stays in the short form, "-c a b" does not. The choice
  // comes before the names are checked, because the two forms have different rules.
  many_ = line_.keep || line_.remove || line_.list || line_.recursive || line_.output_dir != nullptr ||
          line_.suffix_given || ((line_.to_stdout || line_.test) && line_.names.size() > 1);
  if (many_) {
    if (!ManyNamesAreRight()) return;
    console_.emplace(stderr);
    return;
  }
  // Without options a missing name is not an error yet: the usage is printed first and Open then
  // answers with "Insufficient Args".
  if (line_.any_option && !NamesAreRight()) return;
  if (line_.names.size() >= 1) input_name_ = line_.names[0];
  if (line_.to_stdout) {
    // -c is turned into the output name "-", so that Open has one case for standard output,
    // however it was asked for.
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
  // A run that ended in the constructor with help, the version or a command line error has no
  // console to flush.
  if (console_) console_->Flush();
}

bool Frame::NamesAreRight() {
  const std::string program = settings_.program;
  if (line_.to_stdout && line_.test) {
    CommandLineError("-c and -t exclude each other: -t writes nothing");
    return false;
  }
  // -c supplies the output and -t needs none, so the input is then the only name; otherwise an
  // input and an output are required.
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

bool Frame::ManyNamesAreRight() {
  const std::string program = settings_.program;
  if (line_.keep && line_.remove) {
    CommandLineError("-k and --rm exclude each other: -k keeps the inputs, --rm removes them");
    return false;
  }
  // True when each input gets an output file with a name of its own. Only then must the user
  // choose between -k and --rm, and only then does -o have a meaning.
  const bool writes_files = !line_.to_stdout && !line_.test && !line_.list;
  if (writes_files && !line_.keep && !line_.remove) {
    CommandLineError("with many names, say what becomes of the inputs: -k keeps them, --rm removes them");
    return false;
  }
  if (line_.to_stdout && (line_.test || line_.list)) {
    CommandLineError(std::string("-c excludes ") + (line_.list ? "-l" : "-t") + ", which writes no data");
    return false;
  }
  if (line_.output_dir != nullptr && !writes_files) {
    CommandLineError("-o names where the outputs go: -c, -t and -l write none");
    return false;
  }
  if (line_.names.empty()) {
    CommandLineError("no input name (" + program + " -h shows the usage)");
    return false;
  }
  return true;
}

// Writes to standard error directly, since console_ does not exist yet when the command line is
// checked. Setting ended_ makes Run return 1 without opening a file.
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
  // The program's name decides here, not settings_.decodes: "kipp -d -h" still prints kipp's own
  // synopsis. The list of options after it is common to both programs.
  if (std::strcmp(p, "unkipp") == 0) {
    std::printf(
        "Usage: %s [OPTION]... ARCHIVE OUTPUT\n"
        "       %s [OPTION]... -c ARCHIVE...\n"
        "       %s [OPTION]... -t ARCHIVE...\n"
        "       %s -k|--rm [OPTION]... ARCHIVE...\n"
        "       %s -l [OPTION]... ARCHIVE...\n"
        "Restore the files that kipp compressed into the ARCHIVEs. A name \"-\" is standard input or\n"
        "output.\n",
        p, p, p, p, p);
  } else {
    std::printf(
        "Usage: %s [OPTION]... INPUT OUTPUT\n"
        "       %s [OPTION]... -c INPUT...\n"
        "       %s -k|--rm [OPTION]... INPUT...\n"
        "       %s -d [OPTION]... (as unkipp)\n"
        "Compress each INPUT into an archive with a static Huffman code. A name \"-\" is standard\n"
        "input or output.\n",
        p, p, p, p);
  }
  std::printf(
      "\n"
      "  -c, --stdout       write the data to standard output, one file after the other;\n"
      "                     the console text to standard error\n"
      "  -d, --decompress   restore (also --uncompress)\n"
      "  -f, --force        replace existing outputs without asking; also read data from,\n"
      "                     or write an archive to, a terminal\n"
      "  -k, --keep         many names: each NAME to NAME.kipp (unkipp: back), inputs kept\n"
      "      --rm           many names, as -k, each input removed once its output is complete\n"
      "  -l, --list         a line about each archive: sizes, ratio, code table, check\n"
      "  -o, --output-dir=DIR  the outputs of many names go into DIR, by base name\n"
      "  -q, --quiet        print nothing but a failure, as one line on standard error\n"
      "  -r, --recursive    many names: walk into directories\n"
      "  -S, --suffix=SUF   the archives' suffix (.kipp)\n"
      "  -t, --test         decode the archives and write nothing\n"
      "  -T, --threads=N    use at most N threads (0, the default: the processors)\n"
      "  -v, --verbose      many names: a line for each file, and the meters on a terminal\n"
      "  -C, --check        follow each archive with a check (its size and CRC-32C) that\n"
      "                     unkipp verifies; recommended for archives that are kept\n"
      "      --no-check     write no check (the default), undoing an earlier -C\n"
      "  -h, --help         print this text and exit\n"
      "  -V, --version      print the version and exit\n"
      "\n"
      "Once the first argument is an option, options may stand among the names; \"--\" ends\n"
      "them. With many names the run is quiet, goes on past a failed name and ends with\n"
      "status 1 if any failed. Exit status: 0 after a complete run, 1 after any failure.\n"
      "\n"
      "Examples:\n"
      "  kipp notes.txt notes.kipp          the two-name form, with its console text\n"
      "  kipp -k *.txt                      each FILE.txt to FILE.txt.kipp, the originals kept\n"
      "  kipp -d -k notes.kipp              the same as unkipp -k notes.kipp\n"
      "  unkipp --rm -o out *.kipp          restore into out/, each archive removed once done\n"
      "  unkipp -l *.kipp                   list the archives\n"
      "  kipp -qc big.log | unkipp -qc -    a pipe; a reader that leaves ends it silently\n");
}

// Takes text without a leading newline and without the program's name; each branch adds what its
// own form needs.
void Frame::Message(const std::string& text) {
  if (quiet()) {
    std::fprintf(stderr, "%s: %s\n", settings_.program, text.c_str());
  } else {
    console_->Write("\n" + text);
  }
}

void Frame::Report(const char* name, const char* reason) {
  // With no reason given, errno supplies it. Callers that clean up after the failure therefore
  // save errno and put it back before they call.
  if (reason == nullptr) reason = std::strerror(errno);
  const std::string line = Shown(name) + ": " + reason;
  if (quiet()) {
    std::fprintf(stderr, "%s: %s\n", settings_.program, line.c_str());
  } else {
    ReportLine(*console_, console_->stream(), line);
  }
}

// One frame serves all the names in turn, so whatever Open and the coder left from the name before
// is reset here. The previous files must be closed by then, since files_ is overwritten without
// closing them. A null output means that nothing is written, as for -t and -l.
bool Frame::OpenJob(const char* input, const char* output) {
  input_name_ = input;
  output_name_ = output;
  files_ = Files();
  input_stat_ = {};
  input_is_standard_input_ = false;
  output_is_named_file_ = false;
  opened_output_ = OpenedOutput();
  // The meters of -v, where someone watches them.
  if (line_.verbose && isatty(STDERR_FILENO)) files_.meters = &*console_;
  return Open();
}

// Returns the exit status. The short form opens, works and ends once. With many names a refusal or
// failure sets result to 1 and the loop goes on; no later success sets it back to 0.
int Frame::Run(Status (*work)(Frame&)) {
  if (ended_ >= 0) return ended_;
  if (!many_) {
    if (!Open()) return status();
    const Status outcome = work(*this);
    return outcome.ok() ? Finish() : Fail(outcome);
  }
  jobs_ = MakeJobs(line_.names, {settings_.decodes, line_.to_stdout, line_.test || line_.list, line_.recursive,
                                 line_.suffix, line_.output_dir});
  if (line_.list && !line_.quiet) PrintListHeader();
  int result = 0;
  // The files this run has written: two names whose outputs are one file (a/x and b/x into
  // one -o DIR) would have the second replace the first, whose input --rm may have removed.
  std::set<std::pair<dev_t, ino_t>> written;
  for (const Job& job : jobs_) {
    if (!job.refusal.empty()) {
      Message(job.refusal);
      result = 1;
      continue;
    }
    struct stat output;
    // Outputs are compared by device and inode, not by name, so another spelling of the path or a
    // link to the same file is caught too. An output that does not exist yet cannot be one this
    // run has written, so a failed stat lets the job through.
    if (!job.output.empty() && job.output != "-" && stat(job.output.c_str(), &output) == 0 &&
        written.count({output.st_dev, output.st_ino}) != 0) {
      Message(job.input + ": its output " + job.output + " is another name's of this run: left alone");
      result = 1;
      continue;
    }
    if (!OpenJob(job.input.c_str(), job.output.empty() ? nullptr : job.output.c_str())) {
      result = 1;
      continue;
    }
    // The identity comes from the open descriptor and is noted before the work starts, so a later
    // name with the same output is refused even if this one fails.
    if (files_.hfOutput != nullptr && output_is_named_file_ && fstat(fileno(files_.hfOutput), &output) == 0) {
      written.insert({output.st_dev, output.st_ino});
    }
    const Status outcome = work(*this);
    if (line_.list) {
      // The line of a damaged archive names its damage.
      std::string line = files_.listing;
      if (!outcome.ok()) {
        // QuietLine's result starts with the program's name, a colon and a space, hence the length
        // plus 2: 8 characters for "unkipp". The input's name goes as well when it follows, and
        // what is left is put in brackets at the end of the listing's first line, or of the whole
        // text if that has no newline.
        std::string damage = QuietLine(settings_.program, outcome).substr(std::strlen(settings_.program) + 2);
        const std::string about = std::string(files_.Input) + ": ";
        if (damage.starts_with(about)) damage.erase(0, about.size());
        // On the archive's own line, before -v's line of code lengths.
        line.insert(std::min(line.find('\n'), line.size()), " (" + damage + ")");
      }
      // Flushing both streams around the line keeps the listing and the messages in order where
      // they share a terminal.
      std::fflush(stderr);
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
      // A listing ends here instead of in Finish or Fail: its line is the whole report. AfterJob
      // is not reached either, so --rm removes nothing under -l.
      CloseFiles(true);
      if (!outcome.ok()) result = 1;
      continue;
    }
    // Finish has closed the output and found no write error before AfterJob may remove the input.
    // After a failure ended is 1 and AfterJob is skipped, which keeps the input.
    const int ended = outcome.ok() ? Finish() : Fail(outcome);
    if (ended != 0 || !AfterJob()) result = 1;
  }
  return result;
}

bool Frame::AfterJob() {
  if (line_.verbose) {
    // After the meters' rows, on a line of its own.
    if (files_.meters != nullptr) {
      console_->Flush();
      std::fputc('\n', stderr);
    }
    const double in = static_cast<double>(files_.bytes_in), out = static_cast<double>(files_.bytes_out);
    // The share is taken of the restored size in both directions: 1000 bytes to 250 gives (1000 -
    // 250) / 1000 = 75.0%, and restoring 250 to 1000 gives 75.0% too. An archive larger than its
    // input gives a negative figure, 100 to 120 being -20.0%. An empty file counts as 0.0, which
    // avoids a division by zero.
    const double larger = settings_.decodes ? out : in, smaller = settings_.decodes ? in : out;
    const double saved = larger == 0 ? 0.0 : (larger - smaller) / larger * 100.0;
    std::fprintf(stderr, "%s: %llu -> %llu bytes, %.1f%% saved%s%s\n", files_.Input,
                 static_cast<unsigned long long>(files_.bytes_in), static_cast<unsigned long long>(files_.bytes_out),
                 saved, files_.Output != nullptr && output_is_named_file_ ? ", " : "",
                 files_.Output != nullptr && output_is_named_file_ ? files_.Output : "");
  }
  // Only a named input whose output is a file of its own, complete and closed.
  if (line_.remove && output_is_named_file_ && !input_is_standard_input_ && !IsDash(input_name_)) {
    // An input that cannot be removed makes the run end with status 1, though its output is
    // complete and stays.
    if (unlink(input_name_) != 0) {
      Report(input_name_, (std::string("cannot be removed: ") + std::strerror(errno)).c_str());
      return false;
    }
  }
  return true;
}

void Frame::PrintListHeader() {
  std::printf("%12s %12s %7s %7s %7s %7s  %s\n", "compressed", "restored", "ratio", "entries", "longest", "checked",
              "name");
}

// Opens the input, then the output, and returns true with files_ ready for the coder; on false the
// reason has been printed. The order matters: the output is opened last, after the same-file
// check, the question about replacing it and the keeping of a stream, so a refusal at any of these
// steps leaves an existing output as it was.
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
           (std::string("a terminal; ") + settings_.program + " does not write an archive to it (use -f to force)")
               .c_str());
    return false;
  }

  // The data would go nowhere, and the run would end as if it had arrived.
  if (to_stdout && (closed_at_start_ & (1u << STDOUT_FILENO)) != 0) {
    Message("standard output is closed");
    return false;
  }

  if (!OpenInput()) return false;
  if (!quiet()) console_->Printf("\n%s opened successfully", files_.Input);

  // Truncating the output would destroy the input before a byte of it is read.
  const bool same = to_stdout ? S_ISREG(input_stat_.st_mode) && SameFile(fileno(files_.hfInput), STDOUT_FILENO)
                              : files_.Output != nullptr && NamesOpenFile(files_.Output, files_.hfInput);
  // With standard output as the target, only a regular input file counts as the same, so one
  // terminal may be both ends of a run. A named output is compared with the input that is already
  // open.
  if (same) {
    Message(std::string(files_.Input) + " and " + files_.Output + " are the same file: nothing done");
    CloseFiles();
    return false;
  }

  if (files_.Output != nullptr && !to_stdout && IsOrdinaryFile(files_.Output) && !MayReplace()) {
    CloseFiles();
    return false;
  }

  // Keeping a stream reads it to its end, which may take long. It comes after MayReplace, so that
  // a refusal there costs no reading, and before the output is opened, so that a stream that fails
  // or is too large leaves the output alone.
  if (files_.input_kind == InputKind::kStream && settings_.needs_seeking != nullptr && !KeepInput()) {
    CloseFiles();
    return false;
  }

  if (files_.Output == nullptr) return true;
  if (to_stdout) {
    // The two-name form keeps its message for a reader that has gone.
    files_.output_is_filter = line_.any_option;
    // A copy of the descriptor, which the end of the run closes: standard output stays open for
    // the next name of the many-names form.
    const int fd = dup(STDOUT_FILENO);
    files_.hfOutput = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (files_.hfOutput == nullptr) {
      // fdopen does not take over the descriptor when it fails, so it is closed here. Closing can
      // change errno, which Report still needs.
      int saved = errno;
      if (fd >= 0) close(fd);
      CloseFiles();
      errno = saved;
      Report(kStandardOutput);
      return false;
    }
    return true;
  }
  return OpenOutputFile();
}

// Opens the input, notes its status and sorts it into a file, read by offset, or a stream, read in
// order. On false the message has been printed and hfInput is null.
bool Frame::OpenInput() {
  const bool dash = IsDash(input_name_);
  files_.Input = dash ? kStandardInput : input_name_;
  // /dev/null in its place would read as an empty input.
  if (dash && (closed_at_start_ & (1u << STDIN_FILENO)) != 0) {
    Message("standard input is closed");
    return false;
  }
  if (dash) {
    // The stream gets a copy, so closing it leaves standard input itself open for the later tests
    // on STDIN_FILENO. The copy shares the file position of the original.
    int fd = dup(STDIN_FILENO);
    files_.hfInput = fd < 0 ? nullptr : fdopen(fd, "rb");
    if (files_.hfInput == nullptr && fd >= 0) close(fd);
  } else {
    files_.hfInput = OpenForReading(input_name_);
  }
  // A directory can be opened for reading and would fail only at the first read. Setting EISDIR
  // sends it through the same report as a failed open.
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
  // Taken before any data is read, so the access time that CopyMetadata hands to the output is the
  // one from before this run.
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
  // Applies to a coder that reads streams and to a terminal on standard input. Another terminal,
  // named to a coder that must seek, is left to the seek tests below.
  if (isatty(fd) && !line_.force && (stream_reader || input_is_standard_input_)) {
    return refuse(std::string("a terminal; ") + settings_.program + " does not read " +
                  (settings_.decodes ? "an archive" : "data") + " typed on it (use -f to force)");
  }
  if (regular) {
    files_.input_kind = InputKind::kFile;
    if (dash) {
      // Standard input begins where its file stands, as for any program that reads it.
      off_t at = lseek(fd, 0, SEEK_CUR);
      // After "(read line; kipp - out) < file" with a first line of 10 bytes, the position may
      // stand at 10; the input then begins at byte 10, and the meter starts there too. A failed
      // lseek gives -1, which counts as 0.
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
  // A coder that must seek refuses a pipe given by name, but takes one on standard input, because
  // Open has KeepInput store that first.
  if (!stream_reader && !input_is_standard_input_) {
    return refuse(std::string("not a seekable file (") + settings_.needs_seeking + ")");
  }
  // A pipe or the like: no size for the meter.
  files_.input_kind = InputKind::kStream;
  files_.input_size = MeterReference{};
  return true;
}

// Decides whether an existing output may be replaced. -f agrees without asking. Where a question
// is asked, only n or N declines; any other key, Enter included, agrees, and when no key can be
// read the file is left unchanged.
bool Frame::MayReplace() {
  if (line_.force) return true;
  // No key to ask for: the data comes where the key would, no text may be printed, or a
  // script gave options and no terminal; zstd's refusal, which reads no byte.
  if (input_is_standard_input_ || line_.quiet || (!many_ && quiet()) || (line_.any_option && !isatty(STDIN_FILENO))) {
    Message(std::string(files_.Output) + " exists; use -f to replace it");
    return false;
  }
  if (many_) {
    // The question of each output, on standard error, where the form's messages are.
    std::fflush(stderr);
    KeyWait wait(files_.Output, STDERR_FILENO);
    std::fprintf(stderr, "%s: %s exists; overwrite (y/n)? ", settings_.program, files_.Output);
    std::fflush(stderr);
    const int key = wait.ReadKey();
    if (key < 0) {
      std::fprintf(stderr, "\n%s: %s left unchanged\n", settings_.program, files_.Output);
      return false;
    }
    // The pressed key is echoed here. A newline follows in any case, so Enter is shown as a blank
    // instead of breaking the line twice.
    std::fprintf(stderr, "%c\n", key == '\n' || key == '\r' ? ' ' : key);
    if (std::tolower(key) == 'n') {
      std::fprintf(stderr, "%s: %s left unchanged\n", settings_.program, files_.Output);
      return false;
    }
    return true;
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

// Replaces a stream by a copy that can be read twice, and changes input_kind to match. The three
// failures are told apart by the spool's fields and leave hfInput open for Open to close.
bool Frame::KeepInput() {
  StreamSource source(fileno(files_.hfInput));
  Spool spool = SpoolStream(source, kSpoolMemory);
  if (spool.too_large) {
    Message(std::string(files_.Input) + " is too large: an archive holds at most 4294967295 data bits");
    return false;
  }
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
  // No descriptor means the bytes stayed in memory, as for a stream of exactly 1048576 bytes; one
  // byte more goes to the anonymous file. In memory there is no hfInput, which is why the closing
  // code tests it for null.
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
  // The spool holds the stream alone, so its data begins at byte 0.
  files_.input_base = 0;
  files_.input_size = MeterReference{nullptr, spool.fd};
  return true;
}

bool Frame::OpenOutputFile() {
  int fd = OpenOutput(files_.Output, &opened_output_);
  files_.hfOutput = fd < 0 ? nullptr : fdopen(fd, "wb");
  if (files_.hfOutput == nullptr) {
    // The cleanup below can change errno, and the reason is still needed afterwards, both to
    // recognise an output in use and for the report.
    int saved = errno;
    if (fd >= 0) close(fd);
    KeepOutput();
    CloseFiles();
    if (saved == EWOULDBLOCK) {
      Message(std::string(files_.Output) + " is being written by another run: nothing done");
      return false;
    }
    errno = saved;
    Report(files_.Output);
    return false;
  }
  // Only a regular file counts as a named output: it gets the input's metadata, is remembered in
  // Run, and allows --rm to remove the input. Output to a device such as /dev/null does none of
  // this.
  output_is_named_file_ = IsRegularFile(fd);
  return true;
}

// Works on the descriptor, so it must run before CloseOutput. With complete false, after a
// failure, it sets only the permissions and warns of nothing.
void Frame::CopyMetadata(bool complete) {
  if (!output_is_named_file_ || files_.hfOutput == nullptr) return;
  const int fd = fileno(files_.hfOutput);
  const bool from_file = S_ISREG(input_stat_.st_mode);
  // Reads errno, so it must be called straight after the call that failed. It only warns: the
  // run's exit status does not change.
  auto warn = [&](const char* what) {
    if (quiet() || !complete || !from_file) return;
    const std::string line = std::string(settings_.program) + ": " + files_.Output + ": cannot take the " + what +
                             " of " + files_.Input + ": " + std::strerror(errno);
    ReportLine(*console_, console_->stream(), line);
  };
  // The file was the owner's alone while it was written (OpenOutput).
  const mode_t mode = from_file                ? input_stat_.st_mode & 0777
                      : opened_output_.created ? 0666 & ~umask_
                                               : opened_output_.previous_mode;
  // A regular input passes on its permission bits, without set-user-ID, set-group-ID or sticky
  // bits. For a stream, a new output gets the usual default, so a mask of 027 gives 0666 & ~027 =
  // 0640, and a file that existed gets back the mode it had.
  if (fchmod(fd, mode) != 0) warn("permissions");
  if (!complete || !from_file) return;
  const timespec times[2] = {input_stat_.st_atim, input_stat_.st_mtim};
  if (futimens(fd, times) != 0) warn("times");
}

// Returns whether everything written was accepted, and true when there is no output. fclose
// flushes, so a full disk may show only there; it is called even after an earlier error, to
// release the stream. errno is set last, for the caller's message.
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

// Ends a run that did not complete. Both pointers are null afterwards, so calling it again closes
// nothing twice.
void Frame::CloseFiles(bool write_failure_reported) {
  if (files_.hfInput != nullptr) std::fclose(files_.hfInput);
  files_.hfInput = nullptr;
  CopyMetadata(false);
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
  // A status that is itself a write failure has just been printed, so the close that follows must
  // not report it a second time.
  CloseFiles(status.write_failed());
  if (console_) console_->Flush();
  return 1;
}

// Ends a run whose coder succeeded. The output's close can still fail, and then the run ends with
// status 1 and prints no time.
int Frame::Finish() {
  if (files_.hfInput != nullptr) std::fclose(files_.hfInput);
  files_.hfInput = nullptr;
  CopyMetadata(true);
  const bool closed = CloseOutput();
  KeepOutput();
  if (!closed) {
    Message(WriteFailure(files_.Output).message().substr(1));
    console_->Flush();
    return 1;
  }
  if (!quiet()) {
    auto tend = std::chrono::steady_clock::now();
    // Counted from the frame's construction, so the wait for an answer about overwriting and the
    // keeping of a stream are included.
    double seconds = std::chrono::duration<double>(tend - tstart_).count();
    console_->Printf("\nTime:%s\n", FormatSeconds(seconds).c_str());
  }
  console_->Flush();
  return 0;
}

}  // namespace kipp
