// SPDX-License-Identifier: MIT
// The platform services of the frame that the C++ library does not offer.
#pragma once

#include <cstdio>
#include <string>

namespace kipp {

// Reads one key for a question. On a terminal the key is taken without waiting for Enter and
// the terminal's settings are restored before this returns; if the process is interrupted
// while it waits (Ctrl-C, a hang-up, a termination request), the settings are restored,
// `interrupted_message` is written to standard output and the process ends with status 1.
// Elsewhere one byte is read. Returns the key, or -1 when none can be read.
int ReadKey(const std::string& interrupted_message);

// Opens the named file for reading without waiting in open (a FIFO with no writer would block
// there for ever), then makes its reads wait again. Returns null with errno set on failure.
std::FILE* OpenForReading(const char* name);

// Whether the open file can be read from a given position: not a pipe, a socket or a terminal.
bool IsSeekable(std::FILE* file);

// Whether the named file exists and is the file open in `open` (a hard or a symbolic link to
// it, or the same name).
bool NamesOpenFile(const char* name, std::FILE* open);

// Whether the open file is a directory.
bool IsDirectory(std::FILE* file);

// Whether the named file exists as an ordinary file (a link to one counts).
bool IsOrdinaryFile(const char* name);

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that no file the
// program opens later takes the number of a standard stream: a closed standard input then gives
// no key, and what goes to a closed standard output or error is dropped.
void KeepStandardDescriptorsOpen();

// Makes writes past a file size limit fail with an error instead of ending the process, so that
// the failure is reported like any other failed write.
void ReportFileSizeLimitAsError();

}  // namespace kipp
