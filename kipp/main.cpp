// SPDX-License-Identifier: MIT
// kipp [OPTION]... inputfile outputfile: compresses one file into an archive.
#include <new>

#include "common/frame.h"
#include "kipp/phases.h"

namespace {

kipp::Status RunPhases(kipp::Compressor& kipp) {
  if (kipp::Status status = kipp.CountSymbols(); !status.ok()) return status;
  if (kipp::Status status = kipp.GenFreqs(); !status.ok()) return status;
  if (kipp::Status status = kipp.GenStats(); !status.ok()) return status;
  return kipp.WriteToFile();
}

}  // namespace

int main(int argc, char** argv) {
  kipp::Frame frame(kipp::kKippFrame, argc, argv);
  if (!frame.Open()) return frame.status();
  try {
    kipp::Compressor compressor(frame.console(), frame.files(), frame.threads(), frame.check());
    kipp::Status status = RunPhases(compressor);
    return status.ok() ? frame.Finish() : frame.Fail(status);
  } catch (const std::bad_alloc&) {
    return frame.Fail(kipp::Status::Failure("\nOut of memory"));
  }
}
