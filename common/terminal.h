// SPDX-License-Identifier: MIT
// The platform services of the frame that the C++ library does not offer.
#pragma once

#include <sys/types.h>

#include <cstdio>

namespace kipp {

// The wait for the key that answers a question. While the object lives:
//   - an interruption (SIGINT, SIGTERM, SIGHUP or SIGQUIT: Ctrl-C, Ctrl-\, a termination
//     request, a hang-up) restores the terminal's settings when the key comes from a terminal,
//     writes "\n<output> left unchanged\n" to standard output and ends the process with status
//     1, whether standard input is a terminal or not;
//   - on a terminal, any other signal whose default action ends the process, unless it is
//     ignored, restores the terminal's settings and then ends the process as that signal does
//     (status 128 + its number to the shell, a core where the signal makes one);
//   - on a terminal, Ctrl-Z (SIGTSTP) restores the terminal's settings before the process
//     stops, and SIGCONT (fg) puts the terminal back in one-key mode.
// The terminal is set only while the process's group has it in the foreground. Make the object
// before the question is written, so that the question is never on the screen without its
// handlers; the dispositions before it are back once it is gone. One object at a time.
// SIGPIPE, which the programs ignore (IgnoreBrokenPipe), has its disposition of the process's
// start back while the question waits, so that it ends the wait as it always did.
class KeyWait {
 public:
  // REQUIRES: `output` lives as long as the process (the program's argument): a handler may
  // write it at any time. The message goes to `console_fd`, where the question is.
  explicit KeyWait(const char* output, int console_fd);
  ~KeyWait();
  KeyWait(const KeyWait&) = delete;
  KeyWait& operator=(const KeyWait&) = delete;

  // Flushes standard output, then reads one key from the terminal: standard input when it is
  // one, else the process's controlling terminal (/dev/tty), never the bytes of a pipe or a file
  // on standard input. On a terminal it reads without waiting for Enter, the terminal's settings
  // restored before this returns. Returns the key, or -1 when none can be read (no terminal,
  // or its end).
  int ReadKey();
};

// Opens the named file for reading without waiting in open (a FIFO with no writer would block
// there for ever), then makes its reads wait again. Returns null with errno set on failure.
std::FILE* OpenForReading(const char* name);

// Whether the open file can be read from a given position: not a pipe, a socket or a terminal.
bool IsSeekable(std::FILE* file);

// Whether the descriptor is open on a regular file.
bool IsRegularFile(int fd);

// Whether two descriptors are open on one file.
bool SameFile(int a, int b);

// Whether the named file is the one open in `fd` and no character device (a terminal,
// /dev/null), where a program's text and its data cannot be told apart in what is kept.
bool NamesFileOfData(const char* name, int fd);

// Whether standard output and standard error are the same terminal.
bool StandardOutputAndErrorShareATerminal();

// Whether the named file exists and is the file open in `open` (a hard or a symbolic link to
// it, or the same name).
bool NamesOpenFile(const char* name, std::FILE* open);

// Whether the open file is a directory.
bool IsDirectory(std::FILE* file);

// Whether the named file exists as an ordinary file (a link to one counts).
bool IsOrdinaryFile(const char* name);

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that no file the
// program opens later takes the number of a standard stream: a closed standard input then gives
// no key, and console text for a closed standard output or error is dropped. Returns the
// descriptors that were closed, as bits (1 << fd): data must not go to, or come from, one of
// them, where it would be lost or taken as empty.
unsigned KeepStandardDescriptorsOpen();

// Makes writes past a file size limit fail with an error instead of ending the process, so that
// the failure is reported like any other failed write.
void ReportFileSizeLimitAsError();

// Makes a write to a pipe whose reader has gone fail with EPIPE instead of ending the process,
// so that it is reported like any other failed write (KeyWait aside).
void IgnoreBrokenPipe();

// What OpenOutput found.
struct OpenedOutput {
  bool created = false;      // the file did not exist: it was made, with the mode 0600 less the umask
  mode_t previous_mode = 0;  // else its mode before the run (a regular file's), as found
};

// Ends the process by SIGPIPE, silently, as a filter ends when its reader has gone: with the
// disposition SIGPIPE had when the process started (IgnoreBrokenPipe). Returns only when the
// process was started with SIGPIPE ignored: then the failed write is reported as any other.
void EndByBrokenPipe();

// Opens the output file `name` as the programs write it: write-only (a FIFO waits for its
// reader); a regular file created with the mode 0600 less the umask, or, when it exists, locked
// (flock) and only then truncated, and its permissions narrowed to the owner's while the run
// writes it, so that no one else reads the data meanwhile. When another process holds the lock
// (another run writing the same file), the file is left as it is and this fails with
// EWOULDBLOCK. From the moment a regular file of that name is created or truncated until
// KeepOutput(), SIGINT, SIGTERM and SIGHUP remove it and then end the process as the signal
// does (status 128 + its number to the shell); a signal that was ignored when the process
// started stays ignored. A name that leads to its file through a symbolic link, or to a FIFO or
// a device, is never removed. The handler is async-signal-safe (unlink, sigaction, raise), so
// whichever thread of the process, the library's included, takes the signal, it does the same.
// Returns the descriptor, or -1 with errno set. REQUIRES: `name` lives until KeepOutput(); one
// output at a time.
int OpenOutput(const char* name, OpenedOutput* opened);

// The output is complete, or kept as a failure leaves it: the signals no longer remove it.
void KeepOutput();

}  // namespace kipp
