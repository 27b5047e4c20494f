// Log generator for the mscut benchmark.
//
//   gen SIZE_BYTES SEED OUTFILE
//
// Writes exactly SIZE_BYTES bytes of log-like text. The same SIZE_BYTES and
// SEED always give the same bytes on any machine: the random source is a
// hand-written splitmix64, not <random> distributions whose results differ
// between standard libraries.
//
// What the lines look like, and why:
//   * every line is 10 to 80 bytes including its line end, like short
//     application log records;
//   * line ends are mixed: about 55% LF, 30% CR LF, 15% lone CR, so the
//     line splitter is exercised on all three;
//   * about a third of the lines hold "ms" in a realistic place
//     ("took 12ms", "rtt=3 ms", "latency_ms=45"), the rest never do;
//   * some lines are indented continuation lines (leading spaces), some use
//     tabs between fields, some kept lines have no space at all, so the
//     "cut before the first space" rule meets its corner cases at volume.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Rng {
  std::uint64_t s;
  std::uint64_t Next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform-enough integer in [lo, hi]; the tiny modulo bias is irrelevant
  // for test data and keeps the output independent of the platform.
  unsigned Range(unsigned lo, unsigned hi) {
    return lo + static_cast<unsigned>(Next() % (hi - lo + 1));
  }
};

// No word here contains "ms", and words are always joined by a space or a
// tab, so a line only holds "ms" where a timing token puts it.
const char* const kLevels[] = {"INFO", "WARN", "DEBUG", "ERROR", "TRACE"};
const char* const kWords[] = {
    "GET",           "POST",    "PUT",      "DELETE",         "request", "reply",    "user",
    "session",       "cache",   "hit",      "miss",           "retry",   "worker",   "queue",
    "job",           "done",    "failed",   "started",        "stopped", "conn",     "closed",
    "opened",        "db",      "query",    "rows",           "bytes",   "status",   "ok",
    "timeout",       "backend", "frontend", "shard",          "node",    "upstream", "id",
    "/api/v1/users", "/health", "/login",   "/static/app.js", "/orders", "200",      "404",
    "500",           "302",     "key=abc",  "port=8080",      "pid",     "thread",   "gc",
    "heap",          "tx",      "commit",   "rollback",       "lock",    "wait",     "flush",
    "disk",          "net",     "read",     "write",          "open",    "close",    "peer",
};
const char* const kIndents[] = {"  ", "    ", "\t", "      at "};

void PutNum(std::string& out, Rng& r, unsigned lo, unsigned hi) {
  out += std::to_string(r.Range(lo, hi));
}

void PutHex(std::string& out, Rng& r, unsigned digits) {
  static const char kHex[] = "0123456789abcdef";
  for (unsigned i = 0; i < digits; ++i) out += kHex[r.Range(0, 15)];
}

// A timing token: the only place "ms" appears in the generated data.
void PutTiming(std::string& out, Rng& r) {
  switch (r.Range(0, 7)) {
    case 0:
      out += "took ";
      PutNum(out, r, 0, 9999);
      out += "ms";
      break;
    case 1:
      out += "rtt=";
      PutNum(out, r, 0, 999);
      out += " ms";
      break;
    case 2:
      out += "latency_ms=";
      PutNum(out, r, 0, 5000);
      break;
    case 3:
      PutNum(out, r, 0, 999);
      out += '.';
      PutNum(out, r, 0, 9);
      out += "ms";
      break;
    case 4:
      out += "elapsed ";
      PutNum(out, r, 0, 60000);
      out += " ms";
      break;
    case 5:
      out += "p99=";
      PutNum(out, r, 1, 900);
      out += "ms";
      break;
    case 6:
      out += "timeout_ms=";
      PutNum(out, r, 100, 30000);
      break;
    default:
      out += "(+";
      PutNum(out, r, 0, 99);
      out += "ms)";
      break;
  }
}

void PutField(std::string& out, Rng& r) {
  switch (r.Range(0, 9)) {
    case 0:
      PutHex(out, r, r.Range(4, 12));
      break;
    case 1:
      PutNum(out, r, 0, 99999);
      break;
    default:
      out += kWords[r.Range(0, sizeof kWords / sizeof *kWords - 1)];
      break;
  }
}

void PutPrefix(std::string& out, Rng& r) {
  switch (r.Range(0, 3)) {
    case 0:  // 12:03:44.123
      PutNum(out, r, 10, 23);
      out += ':';
      PutNum(out, r, 10, 59);
      out += ':';
      PutNum(out, r, 10, 59);
      out += '.';
      PutNum(out, r, 100, 999);
      break;
    case 1:  // 2024-05-17T12:03:44Z
      out += "2024-0";
      PutNum(out, r, 1, 9);
      out += '-';
      PutNum(out, r, 10, 28);
      out += 'T';
      PutNum(out, r, 10, 23);
      out += ':';
      PutNum(out, r, 10, 59);
      out += ':';
      PutNum(out, r, 10, 59);
      out += 'Z';
      break;
    case 2:
      out += '[';
      PutHex(out, r, 8);
      out += ']';
      break;
    default:
      out += kLevels[r.Range(0, 4)];
      break;
  }
}

// Content of one line, exactly `len` bytes long, without its line end.
void MakeContent(std::string& out, Rng& r, std::size_t len, bool timed) {
  out.clear();
  const unsigned shape = r.Range(0, 99);
  const bool indented = shape < 8;                            // continuation line
  const bool glued = timed && shape >= 8 && shape < 13;       // no space at all
  const char sep = (shape >= 13 && shape < 23) ? '\t' : ' ';  // tab-separated

  std::string timing;
  if (timed) {
    PutTiming(timing, r);
    if (glued)
      for (char& c : timing)
        if (c == ' ') c = '_';
    if (timing.size() > len) timing = "1ms";  // len is at least 8
  }

  if (glued) {
    // "k1a2b3c=latency_ms=45xxx": one token, the cut leaves an empty line.
    out += 'k';
    PutHex(out, r, 6);
    out += '=';
    out += timing;
    while (out.size() < len) out += 'x';
    if (out.size() > len) out.replace(len - timing.size(), std::string::npos, timing);
    out.resize(len);
    return;
  }

  if (indented)
    out += kIndents[r.Range(0, 3)];
  else
    PutPrefix(out, r);

  unsigned fields_before = timed ? r.Range(0, 3) : 0;
  bool timing_placed = !timed;
  while (out.size() < len) {
    if (!out.empty() && out.back() != ' ' && out.back() != '\t') out += sep;
    if (!timing_placed && fields_before == 0) {
      out += timing;
      timing_placed = true;
    } else {
      if (fields_before > 0) --fields_before;
      PutField(out, r);
    }
  }
  const std::size_t at_ms = out.find("ms");
  if (timed && (at_ms == std::string::npos || at_ms + 2 > len)) {
    // The token did not fit: put it at the very end, after a separator.
    std::size_t at = len - timing.size();
    out.resize(at);
    if (at > 0) out[at - 1] = sep;
    out += timing;
  }
  out.resize(len);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SIZE_BYTES SEED OUTFILE\n", argv[0]);
    return 2;
  }
  const unsigned long long total = std::strtoull(argv[1], nullptr, 10);
  Rng rng{std::strtoull(argv[2], nullptr, 10)};
  std::FILE* f = std::fopen(argv[3], "wb");
  if (!f) {
    std::perror(argv[3]);
    return 1;
  }
  if (total < 10) {
    std::fprintf(stderr, "size must be at least 10 bytes\n");
    return 2;
  }

  std::string buf;
  buf.reserve(1 << 20);
  std::string content;
  unsigned long long remaining = total;
  while (remaining > 0) {
    // Pick a length, keeping at least 10 bytes for the next line so the
    // file ends on a whole, normal-sized line and is exactly `total` long.
    std::size_t len;
    if (remaining <= 80) {
      len = static_cast<std::size_t>(remaining);
    } else {
      len = rng.Range(10, 80);
      if (remaining - len < 10) len = static_cast<std::size_t>(remaining - 10);
    }
    const unsigned e = rng.Range(0, 99);
    const char* eol = e < 55 ? "\n" : e < 85 ? "\r\n" : "\r";
    const std::size_t eol_len = std::strlen(eol);
    const bool timed = rng.Range(0, 2) == 0;  // about one line in three

    MakeContent(content, rng, len - eol_len, timed);
    if (!timed) {
      // Belt and braces: an untimed line must never hold "ms".
      for (std::size_t i = 0; i + 1 < content.size(); ++i)
        if (content[i] == 'm' && content[i + 1] == 's') content[i + 1] = 'S';
    }
    // A stray CR or LF inside content would change the line count.
    for (char& c : content)
      if (c == '\r' || c == '\n') c = '_';
    buf += content;
    buf += eol;
    remaining -= len;

    if (buf.size() >= (1u << 20)) {
      if (std::fwrite(buf.data(), 1, buf.size(), f) != buf.size()) {
        std::perror("write");
        return 1;
      }
      buf.clear();
    }
  }
  if (std::fwrite(buf.data(), 1, buf.size(), f) != buf.size() || std::fclose(f) != 0) {
    std::perror("write");
    return 1;
  }
  return 0;
}
