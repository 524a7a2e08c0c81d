// SPDX-License-Identifier: MIT
#include "common/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kipp {

namespace {

// The state of KeyWait's signal handlers, set before they are installed. Only async-signal-safe
// calls in the handlers.
termios g_saved_settings;  // the terminal's settings before the question
termios g_key_settings;    // one-key mode: no echo, no waiting for Enter
bool g_on_terminal = false;
// Where the key is read: standard input when it is a terminal, else the controlling terminal
// (/dev/tty, opened here and owned), else -1: no key.
int g_key_fd = -1;
bool g_key_fd_owned = false;
// One-key mode is on, or would be but for a stop: the handlers may set the terminal.
volatile sig_atomic_t g_key_mode = 0;
const char* g_output = "";  // the name in the message, as given
std::size_t g_output_length = 0;
int g_console_fd = STDOUT_FILENO;  // where the message goes
sigset_t g_handled;                // every signal with a handler of KeyWait
struct sigaction g_previous[NSIG];
bool g_installed[NSIG] = {};

// SIGPIPE as the process started with it, once IgnoreBrokenPipe has ignored it.
struct sigaction g_pipe_at_start;
bool g_pipe_ignored_here = false;  // it was not ignored at the start

// The output file that SIGINT, SIGTERM and SIGHUP remove while g_remove is set.
const char* g_remove_name = nullptr;
volatile sig_atomic_t g_remove = 0;
constexpr int kRemovingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Answered as the question's "no": the terminal restored, "left unchanged", status 1.
constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The other signals whose default action ends the process (SIGKILL aside, which cannot be
// caught), and from SIGRTMIN to SIGRTMAX the real-time signals, which end it too.
constexpr int kEndingSignals[] = {
    SIGILL,    SIGTRAP, SIGABRT, SIGBUS,  SIGFPE,    SIGUSR1, SIGSEGV, SIGUSR2,
    SIGPIPE,   SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGIO
    SIGIO,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};

// Whether this process's group has the terminal: a group in the background that set the
// terminal's settings would be stopped for it, and would change them under the shell.
bool InForeground() {
  pid_t group = tcgetpgrp(g_key_fd);
  return group != -1 && group == getpgrp();
}

void SetTerminal(const termios& settings) {
  if (g_on_terminal && g_key_mode != 0 && InForeground()) tcsetattr(g_key_fd, TCSANOW, &settings);
}

// Writes all of `text` to the console, as far as it takes it.
void WriteOut(const char* text, std::size_t length) {
  while (length > 0) {
    ssize_t n = write(g_console_fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= static_cast<std::size_t>(n);
  }
}

// Lets `sig`, raised with its default action, take effect in a handler where it is blocked.
void RaiseWithDefault(int sig) {
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(sig, &default_action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
}

extern "C" void LeaveUnchanged(int) {
  SetTerminal(g_saved_settings);
  // In its parts, so that a name of any length is written whole.
  constexpr char kUnchanged[] = " left unchanged\n";
  WriteOut("\n", 1);
  WriteOut(g_output, g_output_length);
  WriteOut(kUnchanged, sizeof kUnchanged - 1);
  _exit(1);
}

extern "C" void RestoreAndEnd(int sig) {
  SetTerminal(g_saved_settings);
  RaiseWithDefault(sig);
  _exit(128 + sig);  // not reached: the signal ends the process
}

extern "C" void ReenterKeyMode(int) {
  int saved = errno;
  SetTerminal(g_key_settings);
  errno = saved;
}

// The action of a handler of KeyWait: the others held off while it runs.
struct sigaction Action(void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  action.sa_mask = g_handled;
  return action;
}

extern "C" void RestoreAndStop(int sig) {
  int saved = errno;
  SetTerminal(g_saved_settings);
  RaiseWithDefault(sig);
  // Continued (or not stopped at all, as a group without a parent in its session is not):
  // the handler again, and the wait for one key.
  struct sigaction again = Action(RestoreAndStop);
  sigaction(sig, &again, nullptr);
  SetTerminal(g_key_settings);
  errno = saved;
}

// Installs `handler` for `sig`, keeping the disposition before it (the first one, when the
// signal was set already); not over SIG_IGN when `unless_ignored`.
void Install(int sig, void (*handler)(int), bool unless_ignored) {
  struct sigaction previous;
  if (sigaction(sig, nullptr, &previous) != 0) return;
  if (unless_ignored && previous.sa_handler == SIG_IGN) return;
  struct sigaction action = Action(handler);
  if (sigaction(sig, &action, nullptr) != 0) return;
  if (!g_installed[sig]) g_previous[sig] = previous;
  g_installed[sig] = true;
}

extern "C" void RemoveOutputAndEnd(int sig) {
  if (g_remove != 0) unlink(g_remove_name);
  RaiseWithDefault(sig);
  _exit(128 + sig);  // not reached: the signal ends the process
}

}  // namespace

KeyWait::KeyWait(const char* output, int console_fd) {
  // The key comes from the keyboard, never from the bytes of a pipe or file on standard input.
  g_key_fd_owned = false;
  g_key_fd = STDIN_FILENO;
  if (!isatty(STDIN_FILENO)) {
    g_key_fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    g_key_fd_owned = g_key_fd >= 0;
  }
  g_on_terminal = g_key_fd >= 0 && isatty(g_key_fd) && tcgetattr(g_key_fd, &g_saved_settings) == 0;
  g_key_settings = g_saved_settings;
  g_key_settings.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  g_key_settings.c_cc[VMIN] = 1;
  g_key_settings.c_cc[VTIME] = 0;
  g_key_mode = 0;
  g_output = output;
  g_output_length = std::strlen(output);
  g_console_fd = console_fd;

  sigemptyset(&g_handled);
  for (int sig : kInterruptSignals) sigaddset(&g_handled, sig);
  if (g_on_terminal) {
    for (int sig : kEndingSignals) sigaddset(&g_handled, sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&g_handled, sig);
    sigaddset(&g_handled, SIGTSTP);
    sigaddset(&g_handled, SIGCONT);
  }
  // SIGPIPE as it was at the start, so that it ends the wait as it always did.
  if (g_pipe_ignored_here) {
    struct sigaction ignored;
    if (sigaction(SIGPIPE, &g_pipe_at_start, &ignored) == 0) {
      g_previous[SIGPIPE] = ignored;
      g_installed[SIGPIPE] = true;
    }
  }
  // The interruptions are answered as they always were; the other signals only when they are
  // not ignored (SIGXFSZ is, by the programs; SIGPIPE may be, by the caller).
  for (int sig : kInterruptSignals) Install(sig, LeaveUnchanged, false);
  if (g_on_terminal) {
    for (int sig : kEndingSignals) Install(sig, RestoreAndEnd, true);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) Install(sig, RestoreAndEnd, true);
    Install(SIGTSTP, RestoreAndStop, true);
    Install(SIGCONT, ReenterKeyMode, false);
  }
}

KeyWait::~KeyWait() {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (g_installed[sig]) sigaction(sig, &g_previous[sig], nullptr);
    g_installed[sig] = false;
  }
  if (g_key_fd_owned) close(g_key_fd);
  g_key_fd = -1;
  g_key_fd_owned = false;
  g_on_terminal = false;
}

int KeyWait::ReadKey() {
  std::fflush(stdout);
  if (g_key_fd < 0) return -1;
  unsigned char key = 0;
  if (g_on_terminal) {
    g_key_mode = 1;
    tcsetattr(g_key_fd, TCSANOW, &g_key_settings);
  }
  ssize_t n;
  do {
    n = read(g_key_fd, &key, 1);
  } while (n < 0 && errno == EINTR);
  if (g_on_terminal) {
    // The handlers held off, so that none sets one-key mode again behind this.
    sigset_t before;
    sigprocmask(SIG_BLOCK, &g_handled, &before);
    g_key_mode = 0;
    tcsetattr(g_key_fd, TCSANOW, &g_saved_settings);
    sigprocmask(SIG_SETMASK, &before, nullptr);
  }
  return n == 1 ? key : -1;
}

std::FILE* OpenForReading(const char* name) {
  int fd = open(name, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return nullptr;
  int flags = fcntl(fd, F_GETFL);
  std::FILE* file = nullptr;
  if (flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1) file = fdopen(fd, "rb");
  if (file == nullptr) {
    int saved = errno;
    close(fd);
    errno = saved;
  }
  return file;
}

bool IsSeekable(std::FILE* file) { return lseek(fileno(file), 0, SEEK_CUR) != -1; }

bool IsRegularFile(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool SameFile(int a, int b) {
  struct stat first, second;
  return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

bool NamesFileOfData(const char* name, int fd) {
  struct stat named, opened;
  return stat(name, &named) == 0 && fstat(fd, &opened) == 0 && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino && !S_ISCHR(opened.st_mode);
}

bool StandardOutputAndErrorShareATerminal() {
  struct stat out, err;
  return isatty(STDOUT_FILENO) && isatty(STDERR_FILENO) && fstat(STDOUT_FILENO, &out) == 0 &&
         fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev;
}

bool NamesOpenFile(const char* name, std::FILE* open) {
  struct stat named, opened;
  return stat(name, &named) == 0 && fstat(fileno(open), &opened) == 0 && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino;
}

bool IsDirectory(std::FILE* file) {
  struct stat st;
  return fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsOrdinaryFile(const char* name) {
  struct stat st;
  return stat(name, &st) == 0 && S_ISREG(st.st_mode);
}

unsigned KeepStandardDescriptorsOpen() {
  unsigned closed = 0;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    closed |= 1u << fd;
    // The lowest free number is fd itself, as the ones below it are open.
    int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
  return closed;
}

void ReportFileSizeLimitAsError() { signal(SIGXFSZ, SIG_IGN); }

void IgnoreBrokenPipe() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGPIPE, &ignore, &g_pipe_at_start) == 0) g_pipe_ignored_here = g_pipe_at_start.sa_handler != SIG_IGN;
}

void EndByBrokenPipe() {
  if (!g_pipe_ignored_here) return;
  sigaction(SIGPIPE, &g_pipe_at_start, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(SIGPIPE);
  _exit(128 + SIGPIPE);  // not reached: the signal ends the process
}

namespace {

// Opens `name` for writing without waiting (a FIFO without a reader fails with ENXIO), created
// 0600 where it does not exist; `created` says which.
int OpenOrCreate(const char* name, int flags, bool* created) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = open(name, flags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0 || errno != EEXIST) {
      *created = fd >= 0;
      return fd;
    }
    fd = open(name, flags);
    if (fd >= 0 || errno != ENOENT) {
      *created = false;
      return fd;
    }
    // Removed in between, or a symbolic link to no file: made through the link as before.
  }
  *created = true;
  return open(name, flags | O_CREAT, 0600);
}

}  // namespace

int OpenOutput(const char* name, OpenedOutput* opened) {
  *opened = OpenedOutput();
  sigset_t removing;
  sigemptyset(&removing);
  for (int sig : kRemovingSignals) sigaddset(&removing, sig);
  // The handlers first; they remove nothing until the file is there.
  g_remove_name = name;
  for (int sig : kRemovingSignals) {
    struct sigaction previous;
    if (sigaction(sig, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_handler = RemoveOutputAndEnd;
    action.sa_mask = removing;
    sigaction(sig, &action, nullptr);
  }
  // The signals are held off from the open until the file is marked for removal, so that none
  // comes between. The open does not wait meanwhile.
  sigset_t before;
  sigprocmask(SIG_BLOCK, &removing, &before);
  int fd = OpenOrCreate(name, O_WRONLY | O_NONBLOCK | O_CLOEXEC, &opened->created);
  int open_error = errno;
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // Another run that writes this file holds the lock until it closes the file: truncating
    // under it would mix the two. A file system without locks is written as before.
    int locked;
    do {
      locked = flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0 && errno == EWOULDBLOCK) {
      close(fd);
      sigprocmask(SIG_SETMASK, &before, nullptr);
      errno = EWOULDBLOCK;
      return -1;
    }
    opened->previous_mode = st.st_mode & 07777;
    if (!opened->created && (st.st_mode & 0177) != 0) fchmod(fd, st.st_mode & 0600);
    if (st.st_size != 0 && ftruncate(fd, 0) != 0) {
      open_error = errno;
      close(fd);
      fd = -1;
    } else {
      struct stat named;
      if (lstat(name, &named) == 0 && S_ISREG(named.st_mode) && named.st_dev == st.st_dev &&
          named.st_ino == st.st_ino) {
        g_remove = 1;
      }
    }
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (fd < 0) {
    if (open_error != ENXIO) {
      errno = open_error;
      return -1;
    }
    // A FIFO without a reader: wait for one, as any program that writes a FIFO does.
    do {
      fd = open(name, O_WRONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

void KeepOutput() { g_remove = 0; }

}  // namespace kipp
