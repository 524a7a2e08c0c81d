// SPDX-License-Identifier: MIT
// kipp [OPTION]... inputfile outputfile: compresses one file into an archive; with -d, -t or -l
// it works as unkipp.
#include "common/frame.h"
#include "kipp/phases.h"
#include "unkipp/phases.h"

int main(int argc, char** argv) {
  kipp::Frame frame(kipp::kKippFrame, argc, argv);
  if (frame.lists()) return frame.Run(&kipp::ListArchive);
  return frame.Run(frame.decodes() ? &kipp::RestoreFiles : &kipp::CompressFiles);
}
