// The scans that every byte of a file goes through: finding the line ends,
// finding "ms" and the first space in a line, and the cut that does both
// from each 64-byte block's bits and writes the lines that the rule keeps.
// Each comes as a plain scalar loop and as a vector loop (SSE2 on x86-64,
// NEON on ARM) that looks at 16 bytes at a time; both give the same
// answers, and the vector one is what the tool runs where the processor has
// it. On x86-64 they also come in AVX2, 32 bytes at a time, for the
// processors that have it: chosen at run time, since not all do.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lines/line_cut.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define MSCUT_VECTOR_SSE2 1
#if defined(__GNUC__)
#include <immintrin.h>
#define MSCUT_VECTOR_AVX2 1
// A function compiled for AVX2, which only runs where HaveAvx2().
#define MSCUT_AVX2 __attribute__((target("avx2")))
#endif
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#define MSCUT_VECTOR_NEON 1
#endif

namespace mscut::scan {

static_assert(kBlock == 64, "the vector loops keep one bit per byte of a block in a 64-bit word");

// What a block of kBlock bytes holds, one bit per byte (bit i for byte i):
// its line ends (CR or LF), its CRs, its 'm's, 's's and spaces, and its NUL
// bytes. The one look at each byte that the fused scan of a
// window takes; the lines' fates follow from these bits alone.
struct BlockBits {
  std::uint64_t ends = 0, crs = 0, ms = 0, ss = 0, spaces = 0, nuls = 0;
};

inline BlockBits BitsScalar(const char* block) {
  BlockBits bits;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    const char c = block[i];
    if (c == '\n' || c == '\r') bits.ends |= bit;
    if (c == '\r') bits.crs |= bit;
    if (c == 'm') bits.ms |= bit;
    if (c == 's') bits.ss |= bit;
    if (c == ' ') bits.spaces |= bit;
    if (c == '\0') bits.nuls |= bit;
  }
  return bits;
}

#if defined(MSCUT_VECTOR_SSE2) || defined(MSCUT_VECTOR_NEON)

namespace detail {

#if defined(MSCUT_VECTOR_SSE2)
using Block = __m128i;
inline Block Load(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline Block Splat(char c) { return _mm_set1_epi8(c); }
inline Block Equal(Block a, Block b) { return _mm_cmpeq_epi8(a, b); }
inline Block Or(Block a, Block b) { return _mm_or_si128(a, b); }
// One bit per byte, bit i for byte i.
inline std::uint32_t Bits(Block b) { return static_cast<std::uint32_t>(_mm_movemask_epi8(b)); }
#else
using Block = uint8x16_t;
inline Block Load(const char* p) { return vld1q_u8(reinterpret_cast<const std::uint8_t*>(p)); }
inline Block Splat(char c) { return vdupq_n_u8(static_cast<std::uint8_t>(c)); }
inline Block Equal(Block a, Block b) { return vceqq_u8(a, b); }
inline Block Or(Block a, Block b) { return vorrq_u8(a, b); }
inline std::uint32_t Bits(Block b) {
  // Each byte keeps the bit of its own position, then pairwise adds gather
  // them into 16 bits.
  static const std::uint8_t kWeights[16] = {1, 2, 4, 8, 16, 32, 64, 128,
                                            1, 2, 4, 8, 16, 32, 64, 128};
  uint8x16_t weighted = vandq_u8(b, vld1q_u8(kWeights));
  uint8x8_t low = vget_low_u8(weighted), high = vget_high_u8(weighted);
  return static_cast<std::uint32_t>(vaddv_u8(low)) |
         (static_cast<std::uint32_t>(vaddv_u8(high)) << 8);
}
#endif

}  // namespace detail

// As BitsScalar, 16 bytes at a time.
inline BlockBits BitsVector(const char* block) {
  using namespace detail;
  const Block lf = Splat('\n'), cr = Splat('\r'), m = Splat('m'), s = Splat('s'),
              space = Splat(' '), zero = Splat('\0');
  BlockBits bits;
  for (std::size_t part = 0; part < kBlock / 16; ++part) {
    const Block v = Load(block + 16 * part);
    const Block crs = Equal(v, cr);
    const unsigned shift = static_cast<unsigned>(16 * part);
    bits.ends |= static_cast<std::uint64_t>(Bits(Or(Equal(v, lf), crs))) << shift;
    bits.crs |= static_cast<std::uint64_t>(Bits(crs)) << shift;
    bits.ms |= static_cast<std::uint64_t>(Bits(Equal(v, m))) << shift;
    bits.ss |= static_cast<std::uint64_t>(Bits(Equal(v, s))) << shift;
    bits.spaces |= static_cast<std::uint64_t>(Bits(Equal(v, space))) << shift;
    bits.nuls |= static_cast<std::uint64_t>(Bits(Equal(v, zero))) << shift;
  }
  return bits;
}

#if defined(MSCUT_VECTOR_AVX2)

inline bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

namespace detail {

// One bit per byte of a block given as its two halves.
MSCUT_AVX2 inline std::uint64_t Bits64(__m256i low, __m256i high) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
         (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high))) << 32);
}
MSCUT_AVX2 inline __m256i Load32(const char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
// The bytes equal to c in a block given as its two halves.
MSCUT_AVX2 inline std::uint64_t BitsOf(__m256i low, __m256i high, char c) {
  const __m256i v = _mm256_set1_epi8(c);
  return Bits64(_mm256_cmpeq_epi8(low, v), _mm256_cmpeq_epi8(high, v));
}

}  // namespace detail

// As BitsScalar, 32 bytes at a time. The line ends are joined before their
// bits are taken, so that a cut that needs no CR of its own takes one
// movemask less.
MSCUT_AVX2 inline BlockBits BitsAvx2(const char* block) {
  using namespace detail;
  const __m256i low = Load32(block), high = Load32(block + 32);
  const __m256i cr = _mm256_set1_epi8('\r'), lf = _mm256_set1_epi8('\n');
  const __m256i cr_low = _mm256_cmpeq_epi8(low, cr), cr_high = _mm256_cmpeq_epi8(high, cr);
  BlockBits bits;
  bits.crs = Bits64(cr_low, cr_high);
  bits.ends = Bits64(_mm256_or_si256(cr_low, _mm256_cmpeq_epi8(low, lf)),
                     _mm256_or_si256(cr_high, _mm256_cmpeq_epi8(high, lf)));
  bits.ms = BitsOf(low, high, 'm');
  bits.ss = BitsOf(low, high, 's');
  bits.spaces = BitsOf(low, high, ' ');
  bits.nuls = BitsOf(low, high, '\0');
  return bits;
}

#endif

#else

inline BlockBits BitsVector(const char* block) { return BitsScalar(block); }

#endif

// A line's copy goes in blocks of this size.
inline constexpr std::size_t kShortCopy = kBlock / 2;
static_assert(kCutReach == 2 * kShortCopy, "a short line's copy is two blocks, whatever its size");

namespace detail {

inline constexpr std::size_t kNowhere = ~std::size_t{0};

// All ones when `c`, else none.
inline std::size_t Ones(bool c) { return std::size_t{0} - static_cast<std::size_t>(c); }

// Writes a line's first `kept` bytes and CR LF at `out`, and moves past
// them only when `keep`: a line that is not kept is written over by the
// next one, so that the loop does not branch on it. The line is copied in
// blocks of fixed size, which need no call, two of them whatever its size,
// so that a line of up to kCutReach bytes takes no branch on its size: the
// bytes past it are written over by its line end and the next line, or
// land in the room past the output.
inline void Put(char*& out, const char* line, std::size_t kept, bool keep) {
  std::memcpy(out, line, kShortCopy);
  std::memcpy(out + kShortCopy, line + kShortCopy, kShortCopy);
  for (std::size_t at = 2 * kShortCopy; at < kept; at += kShortCopy)
    std::memcpy(out + at, line + at, kShortCopy);
  std::memcpy(out + kept, "\r\n", 2);
  out += (kept + 2) & Ones(keep);
}

// The place of the lowest bit of `bits`, anything when it has none. Unlike
// std::countr_zero, it asks for no zero test, which the compiler would make
// a branch where the processor has no instruction for it.
inline unsigned Lowest(std::uint64_t bits) {
  return static_cast<unsigned>(__builtin_ctzll(bits | (std::uint64_t{1} << 63)));
}

// Just past the highest bit of `bits`, 0 when it has none: std::bit_width,
// with no branch.
inline unsigned Width(std::uint64_t bits) {
  return static_cast<unsigned>(64 - __builtin_clzll(bits | 1)) &
         static_cast<unsigned>(Ones(bits != 0));
}

// a - b - borrow, with the borrow out in `borrow`.
inline std::uint64_t SubBorrow(std::uint64_t a, std::uint64_t b, std::uint64_t& borrow) {
  const std::uint64_t d = a - b;
  const std::uint64_t r = d - borrow;
  borrow = static_cast<std::uint64_t>(a < b) | static_cast<std::uint64_t>(d < borrow);
  return r;
}

// The blocks' bits beyond a text's end: none of them counts.
inline std::uint64_t Valid(std::size_t n) {
  return n >= kBlock ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
}

}  // namespace detail

// Every line as it is, with CR LF. A CR LF ends one line: its LF is not a
// line end of its own, which is worked out with bit operations rather than
// branches.
template <BlockBits (*Look)(const char*)>
inline std::size_t CutEvery(const char* base, std::size_t from, std::size_t to, char* out,
                            bool& nul) {
  using namespace detail;
  char* o = out;
  std::size_t start = from;         // where the current line begins
  std::size_t after_cr = kNowhere;  // just past the last CR, where its LF would be
  std::uint64_t nuls = 0;
  for (std::size_t p = from; p < to; p += kBlock) {
    const BlockBits bits = Look(base + p);
    const std::uint64_t valid = Valid(to - p);
    nuls |= bits.nuls & valid;
    for (std::uint64_t ends = bits.ends & valid; ends != 0; ends &= ends - 1) {
      const unsigned i = static_cast<unsigned>(std::countr_zero(ends));
      const std::size_t at = p + i;
      const bool cr = ((bits.crs >> i) & 1) != 0;
      Put(o, base + start, at - start, cr | (at != after_cr));
      after_cr = cr ? at + 1 : kNowhere;
      start = at + 1;
    }
  }
  // A last line with no line end.
  if (start < to) Put(o, base + start, to - start, true);
  nul = nuls != 0;
  return static_cast<std::size_t>(o - out);
}

// Only the lines that hold "ms", each cut before its first space (to
// nothing when it has none). A line holds "ms" when an 's' of it follows an
// 'm' of it. The lines that the rule drops, empty ones among them (as the LF
// of a CR LF leaves), give nothing, and so cost nothing but their bits:
// the loop goes over the ends of the lines that are kept alone.
//
// Which line ends close a line that holds "ms" comes from one subtraction:
// the ends' bits less the pairs' bits. A pair's borrow runs up through the
// bits of its line, which are 0 in the ends, and stops at the first 1, its
// line's end, which it clears; a line with no pair clears nothing. The
// borrow out of the block is the line that goes on into the next block, and
// holds a pair.
template <BlockBits (*Look)(const char*)>
inline std::size_t CutKept(const char* base, std::size_t from, std::size_t to, char* out,
                           bool& nul) {
  using namespace detail;
  // A place that is none is all ones, past every other: the first of two
  // places is their least. The choices below are made with masks, not
  // branches, which the lines' fates, as good as random, would mispredict.
  char* o = out;
  std::size_t start = from;      // where the line open at the block begins
  std::size_t space = kNowhere;  // its first space, in the blocks before
  std::uint64_t has_ms = 0;      // it holds "ms" in the blocks before
  std::uint64_t m_before = 0;    // the block before ended in an 'm'
  std::uint64_t nuls = 0;
  // The block at p, whose bits past `valid` do not count.
  const auto block = [&](std::size_t p, std::uint64_t valid) {
    const BlockBits bits = Look(base + p);
    nuls |= bits.nuls & valid;
    const std::uint64_t ends = bits.ends & valid;
    const std::uint64_t spaces = bits.spaces & valid;
    // Bit j: an 's' at j that follows an 'm', which no line end parts.
    const std::uint64_t pairs = bits.ss & ((bits.ms << 1) | m_before) & valid;
    m_before = bits.ms >> 63;
    // Writes the line that the lowest bit of `kept` ends, if it has one
    // (written over by the next when it has none), and gives the other bits.
    const auto put = [&](std::uint64_t kept) {
      const bool any = kept != 0;
      // The bits below that end; with none, all the block's.
      const std::uint64_t before = (kept - 1) & ~kept;
      // Just past the line end before, in this block; 0 when the line
      // began in a block before. Below 64 but where there is no end, whose
      // line is not written.
      const unsigned here = Width(ends & before) & (kBlock - 1);
      const std::uint64_t line_spaces = spaces & before & (~std::uint64_t{0} << here);
      const std::size_t line = start + ((p + here - start) & Ones(here != 0));
      const std::size_t first =
          std::min(space | Ones(here != 0), (p + Lowest(line_spaces)) | Ones(line_spaces == 0));
      Put(o, base + line, (first - line) & Ones(any & (first != kNowhere)), any);
      return kept & (kept - 1);
    };
    // A block ends one kept line at most, as a rule: that one is written
    // with no branch on whether there is one, and the loop is for the rest.
    std::uint64_t kept = put(ends & ~SubBorrow(ends, pairs, has_ms));
    while (kept != 0) kept = put(kept);
    // The line that goes on into the next block: it begins past the last
    // line end, if the block has one.
    const unsigned last = Width(ends);
    // ~0 << last, in two shifts, since last may be 64.
    const std::uint64_t open_spaces =
        spaces & ((~std::uint64_t{0} << (last / 2)) << (last - last / 2));
    space = std::min(space | Ones(last != 0), (p + Lowest(open_spaces)) | Ones(open_spaces == 0));
    start = start + ((p + last - start) & Ones(last != 0));
  };
  std::size_t p = from;
  for (; to - p >= kBlock; p += kBlock) block(p, ~std::uint64_t{0});
  if (p < to) block(p, Valid(to - p));
  // A last line with no line end.
  if (has_ms != 0) Put(o, base + start, (space - start) & Ones(space != kNowhere), true);
  nul = nuls != 0;
  return static_cast<std::size_t>(o - out);
}

// The cuts with each look inlined, for each loop there is.
template <bool kKept>
std::size_t CutScalar(const char* base, std::size_t from, std::size_t to, char* out, bool& nul) {
  return kKept ? CutKept<BitsScalar>(base, from, to, out, nul)
               : CutEvery<BitsScalar>(base, from, to, out, nul);
}
template <bool kKept>
std::size_t CutVector(const char* base, std::size_t from, std::size_t to, char* out, bool& nul) {
  return kKept ? CutKept<BitsVector>(base, from, to, out, nul)
               : CutEvery<BitsVector>(base, from, to, out, nul);
}
#if defined(MSCUT_VECTOR_AVX2)
template <bool kKept>
MSCUT_AVX2 __attribute__((flatten)) std::size_t CutAvx2(const char* base, std::size_t from,
                                                        std::size_t to, char* out, bool& nul) {
  return kKept ? CutKept<BitsAvx2>(base, from, to, out, nul)
               : CutEvery<BitsAvx2>(base, from, to, out, nul);
}
#endif

// Every loop of the cut that this processor can run, the fastest first: the
// stream runs the first, and the tests hold each to the same rule.
struct CutLoop {
  const char* name;
  Cut every;  // every line as it is
  Cut kept;   // only the lines that the rule keeps, cut
};
inline std::vector<CutLoop> CutLoops() {
  std::vector<CutLoop> loops;
#if defined(MSCUT_VECTOR_AVX2)
  if (HaveAvx2()) loops.push_back({"avx2", CutAvx2<false>, CutAvx2<true>});
#endif
  loops.push_back({"vector", CutVector<false>, CutVector<true>});
  loops.push_back({"scalar", CutScalar<false>, CutScalar<true>});
  return loops;
}

}  // namespace mscut::scan
