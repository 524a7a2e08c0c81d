// SPDX-License-Identifier: MIT
// The two built programs as the end-to-end tests use them: each with an input it completes a
// run on, and what that run writes; and the pieces of their console text.
#pragma once

#include <string>
#include <vector>

#include "tests/support/run.h"

namespace kipp::test {

// The archive of "aab".
inline std::string AabArchive() { return std::string("ZEPR\x03\x00\x00\x00\x01\x61\x01\xB1\x00\xB0", 14); }

struct ProgramCase {
  std::string name;  // "kipp" or "unkipp"
  std::string path;
  std::string input;   // a small input of a complete run
  std::string output;  // what that run writes
  bool decodes;
};

inline std::vector<ProgramCase> BothPrograms() {
  return {{"kipp", KippPath(), "aab", AabArchive(), false}, {"unkipp", UnkippPath(), AabArchive(), "aab", true}};
}

// The banner and the usage line, with which every run but a quiet one begins.
inline std::string FrameHead(const std::string& program) {
  return "\nHuffman Algorithm based Compression-Decompression Agent"
         "\nkipp 1.0, (c) 2026 the kipp developers, static Huffman coding of one file"
         "\nUsage:" +
         program + " inputfile outputfile";
}

// Whether `text` is the console text of a complete run on `input` (the name it shows): the
// frame's head, the opened line, and at the end the time line.
inline bool IsCompleteRun(const std::string& text, const std::string& program, const std::string& input) {
  const std::string head = FrameHead(program) + "\n" + input + " opened successfully";
  const std::size_t time = text.rfind("\nTime:");
  return text.starts_with(head) && time != std::string::npos && text.ends_with("\n") &&
         text.find('\n', time + 1) == text.size() - 1;
}

// The console text between the opened line and the time line (all of it after the opened line
// when there is no time line).
inline std::string Phases(const std::string& text, const std::string& input) {
  const std::string opened = "\n" + input + " opened successfully";
  std::size_t at = text.find(opened);
  if (at == std::string::npos) return "<no opened line> " + text;
  std::string phases = text.substr(at + opened.size());
  std::size_t time = phases.rfind("\nTime:");
  if (time != std::string::npos) phases.resize(time);
  return phases;
}

}  // namespace kipp::test
