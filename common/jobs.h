// SPDX-License-Identifier: MIT
// The many-names form: each name given (and with -r each file under a directory given) is one
// job, an input and the output beside it or in the output directory.
#pragma once

#include <string>
#include <vector>

namespace kipp {

struct Job {
  std::string input;    // as given, or as found under a directory given
  std::string output;   // "-" for standard output; empty when nothing is written (-t, -l)
  std::string refusal;  // when not empty: the name is refused with this message, and no run is made
};

struct JobRules {
  bool decodes = false;    // the inputs are archives: the output drops the suffix
  bool to_stdout = false;  // -c: every output is standard output
  bool no_output = false;  // -t, -l
  bool recursive = false;  // -r
  std::string suffix = ".kipp";
  const char* output_dir = nullptr;  // -o: the outputs go there, by base name
};

// The jobs of `names`, in their order; the files under a directory in the order of their paths.
// A name that cannot be a job (a directory without -r; where the output's name is made from
// the input's, an archive's name without the suffix, or a file to compress that has it already)
// is a job with its refusal. Under a directory, the files of the other kind (by their suffix)
// are passed over, as they are no inputs of this run.
std::vector<Job> MakeJobs(const std::vector<const char*>& names, const JobRules& rules);

}  // namespace kipp
