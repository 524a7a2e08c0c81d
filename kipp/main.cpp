// SPDX-License-Identifier: MIT
// kipp inputfile outputfile: compresses one file into an archive.
#include <new>

#include "common/frame.h"
#include "kipp/encoder.h"

namespace {

kipp::Status RunPhases(kipp::Encoder& encoder) {
  if (kipp::Status status = encoder.CountSymbols(); !status.ok()) return status;
  encoder.SortSymTable();
  encoder.GenFreqs();
  encoder.CreateLeaves();
  encoder.CreateTree();
  encoder.GenerateCode();
  if (kipp::Status status = encoder.GenStats(); !status.ok()) return status;
  return encoder.WriteToFile();
}

}  // namespace

int main(int argc, char** argv) {
  kipp::Frame frame(kipp::kKippFrame, argc, argv);
  if (!frame.Open()) return 1;
  try {
    kipp::Encoder encoder(frame.console(), frame.files());
    kipp::Status status = RunPhases(encoder);
    return status.ok() ? frame.Finish() : frame.Fail(status);
  } catch (const std::bad_alloc&) {
    return frame.Fail(kipp::Status::Failure("\nOut of memory"));
  }
}
