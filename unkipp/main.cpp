// SPDX-License-Identifier: MIT
// unkipp [OPTION]... inputfile outputfile: restores a file from its archive.
#include "common/frame.h"
#include "unkipp/phases.h"

int main(int argc, char** argv) {
  kipp::Frame frame(kipp::kUnkippFrame, argc, argv);
  return frame.Run(frame.lists() ? &kipp::ListArchive : &kipp::RestoreFiles);
}
