// SPDX-License-Identifier: MIT
#include "common/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kipp {

namespace {

// State for the signal handler of KeyWait; set before the handler is installed.
termios g_saved_settings;
bool g_on_terminal = false;
const char* g_output = "";  // the name in the message, as given
std::size_t g_output_length = 0;

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_previous[std::size(kInterruptSignals)];

// Writes all of `text` to standard output, as far as it takes it. Async-signal-safe.
void WriteOut(const char* text, std::size_t length) {
  while (length > 0) {
    ssize_t n = write(STDOUT_FILENO, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= static_cast<std::size_t>(n);
  }
}

extern "C" void RestoreTerminalAndExit(int) {
  // Only async-signal-safe calls here. The message goes in its parts, so that a name of any
  // length is written whole.
  if (g_on_terminal) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_settings);
  constexpr char kUnchanged[] = " left unchanged\n";
  WriteOut("\n", 1);
  WriteOut(g_output, g_output_length);
  WriteOut(kUnchanged, sizeof kUnchanged - 1);
  _exit(1);
}

}  // namespace

KeyWait::KeyWait(const char* output) {
  g_on_terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &g_saved_settings) == 0;
  g_output = output;
  g_output_length = std::strlen(output);
  struct sigaction handler = {};
  handler.sa_handler = RestoreTerminalAndExit;
  sigemptyset(&handler.sa_mask);
  for (int sig : kInterruptSignals) sigaddset(&handler.sa_mask, sig);
  for (std::size_t i = 0; i < std::size(kInterruptSignals); ++i) {
    sigaction(kInterruptSignals[i], &handler, &g_previous[i]);
  }
}

KeyWait::~KeyWait() {
  for (std::size_t i = 0; i < std::size(kInterruptSignals); ++i) {
    sigaction(kInterruptSignals[i], &g_previous[i], nullptr);
  }
}

int KeyWait::ReadKey() {
  std::fflush(stdout);
  unsigned char key = 0;
  if (g_on_terminal) {
    termios raw = g_saved_settings;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  ssize_t n;
  do {
    n = read(STDIN_FILENO, &key, 1);
  } while (n < 0 && errno == EINTR);
  if (g_on_terminal) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_settings);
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

bool NamesOpenFile(const char* name, std::FILE* open) {
  struct stat named, opened;
  return stat(name, &named) == 0 && fstat(fileno(open), &opened) == 0 &&
         named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

bool IsDirectory(std::FILE* file) {
  struct stat st;
  return fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsOrdinaryFile(const char* name) {
  struct stat st;
  return stat(name, &st) == 0 && S_ISREG(st.st_mode);
}

void KeepStandardDescriptorsOpen() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is fd itself, as the ones below it are open.
    int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

void ReportFileSizeLimitAsError() { signal(SIGXFSZ, SIG_IGN); }

}  // namespace kipp
