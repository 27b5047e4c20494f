#include "platform/old_sums.h"

#include <cstring>

namespace mscut::platform {

namespace {

// Two 64-bit words side by side, which every processor mscut is built for
// adds in one instruction.
using Pair = std::uint64_t __attribute__((vector_size(16)));

Pair Load(const char* at) {
  Pair words;
  std::memcpy(&words, at, sizeof words);
  return words;
}

}  // namespace

std::uint64_t OldSums::Of(const char* data, std::size_t size) {
  // A sum of the words and a sum of those sums, in eight lanes side by
  // side: a changed word changes the first, words moved change the second.
  // Two adds a word, at the speed of the memory.
  Pair a0{}, a1{}, a2{}, a3{}, b0{}, b1{}, b2{}, b3{};
  std::size_t at = 0;
  for (; at + 64 <= size; at += 64) {
    a0 += Load(data + at);
    b0 += a0;
    a1 += Load(data + at + 16);
    b1 += a1;
    a2 += Load(data + at + 32);
    b2 += a2;
    a3 += Load(data + at + 48);
    b3 += a3;
  }
  const Pair a = a0 ^ (a1 * 3) ^ (a2 * 5) ^ (a3 * 7);
  const Pair b = b0 ^ (b1 * 3) ^ (b2 * 5) ^ (b3 * 7);
  std::uint64_t sum = size;
  for (int k = 0; k < 2; ++k) sum = ((sum ^ a[k]) * 0x9E3779B185EBCA87ULL) ^ b[k];
  for (; at < size; ++at)
    sum = (sum ^ static_cast<unsigned char>(data[at])) * 0xC2B2AE3D27D4EB4FULL;
  return sum ^ (sum >> 29);
}

bool OldSums::Take(std::uint64_t index, std::uint64_t sum) {
  if (index < sums_.size()) return sums_[index] == sum;
  // Blocks are read in order, each pass from the first.
  if (index != sums_.size()) return false;
  sums_.push_back(sum);
  return true;
}

}  // namespace mscut::platform
