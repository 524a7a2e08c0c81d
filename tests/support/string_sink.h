// SPDX-License-Identifier: MIT
// A sink for the library's callbacks (`kipp_sink_fn`) that appends what it is handed to the
// std::string its opaque pointer points to, and takes all of it.
#pragma once

#include <cstddef>
#include <string>

namespace kipp::test {

inline std::size_t AppendToString(void* opaque, const void* data, std::size_t n) {
  static_cast<std::string*>(opaque)->append(static_cast<const char*>(data), n);
  return n;
}

}  // namespace kipp::test
