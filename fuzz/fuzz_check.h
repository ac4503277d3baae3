// What every fuzz target uses to state its invariants: a broken one aborts,
// which libFuzzer reports as a crash with the input that caused it.
#ifndef QUILLRELAY_FUZZ_FUZZ_CHECK_H_
#define QUILLRELAY_FUZZ_FUZZ_CHECK_H_

#include <cstdlib>
#include <string_view>

inline void Check(bool ok) {
  if (!ok) std::abort();
}

inline bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

#endif  // QUILLRELAY_FUZZ_FUZZ_CHECK_H_
