// SPDX-License-Identifier: MIT
// The inputs of the in-process benchmarks, made in memory once before anything is timed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kipp::bench {

using Bytes = std::vector<std::uint8_t>;

struct Input {
  std::string name;
  Bytes bytes;
};

inline constexpr std::size_t kMiB = std::size_t{1} << 20;
// The size of the generated inputs and of the mix, as bench/run.sh makes them.
inline constexpr std::size_t kGeneratedSize = 64 * kMiB;
inline constexpr std::size_t kMixSize = 160 * kMiB;

// The files of the corpus unpacked by bench/CMakeLists.txt, one after another in the order of
// their paths: text-like data. Empty without the corpus.
Bytes CorpusText();

// The corpus tarball `name` (calgary, cantrbry) as an uncompressed tar stream, the input of
// bench/run.sh of that name. Empty without the corpus.
Bytes CorpusTar(const std::string& name);

// Seeded pseudo-random bytes.
Bytes RandomBytes(std::size_t size);

// One byte value ('a'), `size` times.
Bytes RepeatedByte(std::size_t size);

// `size` bytes of this machine's own files, as bench/run.sh makes its mix: 20 % text under
// /usr/share, 10 % headers under /usr/include, 30 % programs in /usr/bin, 40 % shared
// libraries, each section's files in byte order of their paths. bench/run.sh's own file in
// build/bench is read when it is there. Empty when the files give fewer bytes.
Bytes Mix(std::size_t size);

// The inputs above that could be made, in this order: the two corpus tarballs (or, with
// `corpus_text`, the corpus files one after another as "text"), random, repeat and the mix.
// Prints a note to standard error for each one left out.
std::vector<Input> MakeInputs(bool corpus_text);

}  // namespace kipp::bench
