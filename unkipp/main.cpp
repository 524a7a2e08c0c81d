// SPDX-License-Identifier: MIT
// unkipp [OPTION]... inputfile outputfile: restores a file from its archive.
#include <new>

#include "common/frame.h"
#include "unkipp/phases.h"

int main(int argc, char** argv) {
  kipp::Frame frame(kipp::kUnkippFrame, argc, argv);
  if (!frame.Open()) return frame.status();
  try {
    kipp::Restorer unkipp(frame.console(), frame.files(), frame.threads());
    kipp::Status status = unkipp.VerifyHeader();
    if (status.ok()) status = unkipp.DecodeFile();
    return status.ok() ? frame.Finish() : frame.Fail(status);
  } catch (const std::bad_alloc&) {
    return frame.Fail(kipp::Status::Failure("\nOut of memory"));
  }
}
