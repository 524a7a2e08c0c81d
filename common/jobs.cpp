// SPDX-License-Identifier: MIT
#include "common/jobs.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace kipp {

namespace {

namespace fs = std::filesystem;

bool HasSuffix(const std::string& name, const std::string& suffix) {
  const std::string base = fs::path(name).filename().string();
  return base.size() > suffix.size() && base.ends_with(suffix);
}

// The job of one input file; `found`: under a directory given, where a file of the other kind
// is passed over (false) instead of refused.
bool AddFile(const std::string& input, const JobRules& rules, bool found, std::vector<Job>* jobs) {
  Job job{input, "", ""};
  if (input == "-") {
    job.output = rules.no_output ? "" : "-";
    jobs->push_back(job);
    return true;
  }
  // The suffix matters where the output's name comes from the input's, and in a walk.
  const bool has_suffix = HasSuffix(input, rules.suffix);
  const bool named_output = !rules.no_output && !rules.to_stdout;
  if (rules.decodes != has_suffix && found) return false;
  if (rules.decodes && !has_suffix && named_output) {
    job.refusal = input + ": no " + rules.suffix + " suffix: left alone";
  } else if (!rules.decodes && has_suffix && named_output) {
    job.refusal = input + ": has the " + rules.suffix + " suffix already: left alone";
  } else if (rules.no_output) {
  } else if (rules.to_stdout) {
    job.output = "-";
  } else {
    std::string base = rules.decodes ? input.substr(0, input.size() - rules.suffix.size()) : input + rules.suffix;
    if (rules.output_dir != nullptr) base = (fs::path(rules.output_dir) / fs::path(base).filename()).string();
    job.output = base;
  }
  jobs->push_back(job);
  return true;
}

void AddDirectory(const std::string& name, const JobRules& rules, std::vector<Job>* jobs) {
  std::error_code error;
  std::vector<std::string> files;
  fs::recursive_directory_iterator walk(name, error), end;
  for (; !error && walk != end; walk.increment(error)) {
    // Regular files alone: a link is not followed, as it may lead out of the tree or round.
    if (walk->is_regular_file(error) && !walk->is_symlink(error)) files.push_back(walk->path().string());
  }
  if (error) {
    jobs->push_back({name, "", name + ": " + error.message()});
    return;
  }
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) AddFile(file, rules, true, jobs);
}

}  // namespace

std::vector<Job> MakeJobs(const std::vector<const char*>& names, const JobRules& rules) {
  std::vector<Job> jobs;
  for (const char* name : names) {
    std::error_code error;
    if (std::string(name) != "-" && fs::is_directory(name, error)) {
      if (rules.recursive) {
        AddDirectory(name, rules, &jobs);
      } else {
        jobs.push_back({name, "", std::string(name) + " is a directory: left alone (-r walks into it)"});
      }
      continue;
    }
    AddFile(name, rules, false, &jobs);
  }
  return jobs;
}

}  // namespace kipp
