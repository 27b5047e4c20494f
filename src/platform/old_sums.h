// Sums of the copy of a file's old bytes, block by block: what the first
// pass over the copy read is what every later pass must read, or none of
// its bytes is handed on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mscut::platform {

class OldSums {
 public:
  // The bytes one sum covers, each block at a multiple of it.
  static constexpr std::size_t kBlock = std::size_t{256} << 10;

  // A sum of `size` bytes that a change of them changes, almost surely: a
  // check against bytes changed by accident or by another program, at the
  // speed of the memory, not a guard against a forger.
  static std::uint64_t Of(const char* data, std::size_t size);

  // The sum of block `index` as a pass reads it: the first pass to reach a
  // block records its sum; a later one must find the same. False when it
  // does not (the copy changed since).
  bool Take(std::uint64_t index, std::uint64_t sum);

 private:
  std::vector<std::uint64_t> sums_;  // one for each block read once
};

}  // namespace mscut::platform
