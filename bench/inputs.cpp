// SPDX-License-Identifier: MIT
#include "bench/inputs.h"

#include <fnmatch.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <system_error>

namespace kipp::bench {
namespace {

namespace fs = std::filesystem;

// Appends the bytes of the file at `path`, at most `limit` of them; returns how many.
std::size_t AppendFile(const fs::path& path, std::size_t limit, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  const std::size_t before = out.size();
  std::array<char, 1 << 16> buffer;
  while (out.size() - before < limit && in) {
    const std::size_t want = std::min(buffer.size(), limit - (out.size() - before));
    in.read(buffer.data(), static_cast<std::streamsize>(want));
    out.insert(out.end(), buffer.data(), buffer.data() + in.gcount());
  }
  return out.size() - before;
}

Bytes ReadFile(const fs::path& path) {
  Bytes bytes;
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) return bytes;
  bytes.reserve(size);
  AppendFile(path, size, bytes);
  return bytes;
}

// The regular files (not links) under `dir` that this process may read and whose names match
// one of `patterns` (all when there are none), down to `depth` levels, in byte order of their
// paths: what `find DIR -maxdepth DEPTH -type f -readable -name P ... | LC_ALL=C sort` lists.
std::vector<std::string> FindFiles(const fs::path& dir, int depth, const std::vector<const char*>& patterns) {
  std::vector<std::string> paths;
  std::error_code error;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, error);
  for (fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    if (it.depth() + 1 >= depth) it.disable_recursion_pending();
    std::error_code status_error;
    if (it->symlink_status(status_error).type() != fs::file_type::regular) continue;
    const std::string path = it->path().string();
    const std::string name = it->path().filename().string();
    const bool named = patterns.empty() || std::any_of(patterns.begin(), patterns.end(),
                                                       [&](const char* p) { return fnmatch(p, name.c_str(), 0) == 0; });
    if (named && access(path.c_str(), R_OK) == 0) paths.push_back(path);
  }
  // std::string orders its characters as unsigned bytes, as the C locale's sort does.
  std::sort(paths.begin(), paths.end());
  return paths;
}

fs::path LibraryDir() {
  utsname machine{};
  if (uname(&machine) == 0) {
    fs::path dir = fs::path("/usr/lib") / (std::string(machine.machine) + "-linux-gnu");
    std::error_code error;
    if (fs::is_directory(dir, error)) return dir;
  }
  return "/usr/lib";
}

// bench/run.sh's sections of the mix, in their order, with their shares in tenths.
struct Section {
  std::vector<std::string> files;
  int tenths;
};

std::vector<Section> MixSections() {
  constexpr int kAll = 1 << 20;  // no depth limit
  return {
      {FindFiles("/usr/share", kAll,
                 {"*.txt", "*.html", "*.xml", "*.py", "*.pl", "*.pm", "*.md", "*.css", "*.js", "copyright"}),
       2},
      {FindFiles("/usr/include", kAll, {}), 1},
      {FindFiles("/usr/bin", 1, {}), 3},
      {FindFiles(LibraryDir(), 1, {"*.so*"}), 4},
  };
}

}  // namespace

Bytes CorpusText() {
  std::vector<fs::path> paths;
  std::error_code error;
  for (fs::recursive_directory_iterator it(KIPP_BENCH_CORPUS_DIR, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file()) paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end());
  Bytes text;
  for (const fs::path& path : paths) {
    const Bytes file = ReadFile(path);
    text.insert(text.end(), file.begin(), file.end());
  }
  return text;
}

Bytes CorpusTar(const std::string& name) { return ReadFile(fs::path(KIPP_BENCH_TAR_DIR) / (name + ".tar")); }

Bytes RandomBytes(std::size_t size) {
  std::mt19937_64 generator(1);
  Bytes bytes(size);
  for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(generator() >> 56);
  return bytes;
}

Bytes RepeatedByte(std::size_t size) { return Bytes(size, 'a'); }

Bytes Mix(std::size_t size) {
  const fs::path made = fs::path(KIPP_BENCH_RUN_DIR) / ("mix-" + std::to_string(size / kMiB) + "MiB.bin");
  std::error_code error;
  if (fs::file_size(made, error) == size && !error) {
    Bytes bytes = ReadFile(made);
    if (bytes.size() == size) return bytes;
  }
  // A section that runs out of files leaves the rest of its share to the next one.
  Bytes mix;
  mix.reserve(size);
  int tenths = 0;
  for (const Section& section : MixSections()) {
    tenths += section.tenths;
    const std::size_t target = size * static_cast<std::size_t>(tenths) / 10;
    for (const std::string& path : section.files) {
      if (mix.size() >= target) break;
      AppendFile(path, target - mix.size(), mix);
    }
  }
  if (mix.size() != size) mix.clear();
  return mix;
}

std::vector<Input> MakeInputs(bool corpus_text) {
  std::vector<Input> inputs;
  auto add = [&](std::string name, Bytes bytes, const char* missing) {
    if (bytes.empty()) {
      std::cerr << "no " << name << " input: " << missing << "\n";
    } else {
      inputs.push_back({std::move(name), std::move(bytes)});
    }
  };
  if (corpus_text) {
    add("text", CorpusText(), "no corpus in " KIPP_BENCH_CORPUS_DIR);
  } else {
    for (const char* name : {"calgary", "cantrbry"}) {
      add(std::string(name) + ".tar", CorpusTar(name), "no tar stream in " KIPP_BENCH_TAR_DIR);
    }
  }
  add("random", RandomBytes(kGeneratedSize), "");
  add("repeat", RepeatedByte(kGeneratedSize), "");
  add("mix", Mix(kMixSize), "this machine's files give fewer bytes than the mix takes");
  return inputs;
}

}  // namespace kipp::bench
