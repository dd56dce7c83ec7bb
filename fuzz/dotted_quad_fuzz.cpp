// Any body: findDottedQuad returns a piece of it shaped like a dotted quad
// whose runs cannot grow, and for bodies up to kReferenceLimit bytes the very
// match that a backtracking regex matcher finds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "address_discovery.h"
#include "fuzz_check.h"

namespace {

// The reference matcher is quadratic; longer bodies get the other checks.
constexpr std::size_t kReferenceLimit = 256;
constexpr std::size_t kNoMatch = std::string_view::npos;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Matches (?:\d+\.){3}\d+ from run `run` on at `at` the way a backtracking
// regex engine does: every run tried longest first. Returns where the match
// ends, or kNoMatch.
std::size_t matchRuns(std::string_view text, std::size_t at, int run) {
  std::size_t longest = 0;
  while (at + longest < text.size() && isDigit(text[at + longest])) ++longest;
  for (std::size_t length = longest; length > 0; --length) {
    const std::size_t end = at + length;
    if (run == 3) return end;
    if (end < text.size() && text[end] == '.') {
      const std::size_t rest = matchRuns(text, end + 1, run + 1);
      if (rest != kNoMatch) return rest;
    }
  }
  return kNoMatch;
}

struct Span {
  std::size_t start = kNoMatch;
  std::size_t length = 0;
};

// The leftmost match: every start position in order.
Span referenceMatch(std::string_view text) {
  for (std::size_t start = 0; start < text.size(); ++start) {
    const std::size_t end = matchRuns(text, start, 0);
    if (end != kNoMatch) return {start, end - start};
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string_view match = ddns::findDottedQuad(body);

  Span found;
  if (!match.empty()) {
    FUZZ_CHECK(match.data() >= body.data());
    FUZZ_CHECK(match.data() + match.size() <= body.data() + body.size());
    found = {static_cast<std::size_t>(match.data() - body.data()),
             match.size()};

    // Four runs of digits joined by single dots.
    FUZZ_CHECK(isDigit(match.front()) && isDigit(match.back()));
    int dots = 0;
    for (std::size_t i = 0; i < match.size(); ++i) {
      if (match[i] == '.') {
        ++dots;
        FUZZ_CHECK(isDigit(match[i + 1]));
      } else {
        FUZZ_CHECK(isDigit(match[i]));
      }
    }
    FUZZ_CHECK(dots == 3);

    // The last run takes every digit that follows. The match starts at the
    // first digit of a run, and no run joined by a dot comes before it: a
    // start there would be an earlier match.
    const std::size_t end = found.start + found.length;
    FUZZ_CHECK(end == body.size() || !isDigit(body[end]));
    if (found.start > 0) FUZZ_CHECK(!isDigit(body[found.start - 1]));
    if (found.start > 1 && body[found.start - 1] == '.') {
      FUZZ_CHECK(!isDigit(body[found.start - 2]));
    }
  }

  if (size <= kReferenceLimit) {
    const Span want = referenceMatch(body);
    FUZZ_CHECK(found.start == want.start);
    FUZZ_CHECK(found.length == want.length);
  }
  return 0;
}
