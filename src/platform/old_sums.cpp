#include "platform/old_sums.h"

#include <cstring>

namespace mscut::platform {

namespace {

constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t kP2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t kP3 = 0x165667B19E3779F9ULL;

constexpr std::uint64_t Rotate(std::uint64_t x, int by) { return (x << by) | (x >> (64 - by)); }

// Mixes one word into a lane: a multiply spreads each bit over the word,
// the rotation moves the high bits down for the next.
constexpr std::uint64_t Mix(std::uint64_t lane, std::uint64_t word) {
  return Rotate(lane + word * kP2, 31) * kP1;
}

std::uint64_t Word(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

}  // namespace

std::uint64_t OldSums::Of(const char* data, std::size_t size) {
  // Four lanes side by side, 32 bytes a round, so that the multiplies of a
  // round do not wait on each other.
  std::uint64_t lanes[4] = {kP1 + kP2, kP2, 0, 0 - kP1};
  std::size_t at = 0;
  for (; at + 32 <= size; at += 32) {
    for (std::size_t k = 0; k < 4; ++k) lanes[k] = Mix(lanes[k], Word(data + at + 8 * k));
  }
  std::uint64_t sum = Rotate(lanes[0], 1) + Rotate(lanes[1], 7) + Rotate(lanes[2], 12) +
                      Rotate(lanes[3], 18) + static_cast<std::uint64_t>(size);
  for (; at + 8 <= size; at += 8) sum = Rotate(sum ^ Mix(0, Word(data + at)), 27) * kP1 + kP3;
  for (; at < size; ++at)
    sum = Rotate(sum ^ (static_cast<unsigned char>(data[at]) * kP3), 11) * kP1;
  sum ^= sum >> 33;
  sum *= kP2;
  sum ^= sum >> 29;
  return sum;
}

bool OldSums::Take(std::uint64_t index, std::uint64_t sum) {
  if (index < sums_.size()) return sums_[index] == sum;
  // Blocks are read in order, each pass from the first.
  if (index != sums_.size()) return false;
  sums_.push_back(sum);
  return true;
}

}  // namespace mscut::platform
