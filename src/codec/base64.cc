#include "codec/base64.h"

#include <array>
#include <cstdint>

namespace quillrelay::codec {
namespace {

constexpr int8_t kInvalid = -1;

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (int i = 0; i < 64; ++i) {
    table[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}

constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

Error Illegal(size_t offset) {
  return Error::Fail("illegal base64 data at input byte " + std::to_string(offset));
}

size_t SkipLineBreaks(std::string_view text, size_t i) {
  while (i < text.size() && IsLineBreak(text[i])) ++i;
  return i;
}

// Reads one group of four alphabet characters starting at *pos, skipping
// line breaks, and appends its bytes. Sets *done once the text is used up
// (cleanly, or by the padding that closes it).
Error DecodeGroup(std::string_view text, size_t* pos, std::string* out, bool* done) {
  uint8_t sextets[4] = {0, 0, 0, 0};
  size_t count = 0;  // alphabet characters of this group read so far
  size_t i = *pos;
  while (count < 4) {
    if (i == text.size()) {
      *done = true;
      if (count == 0) return Error();
      // The offset names where the unfinished group began, counted without
      // the line breaks inside it; callers have relied on that number.
      return Illegal(i - count);
    }
    char c = text[i++];
    int8_t v = kDecode[static_cast<unsigned char>(c)];
    if (v != kInvalid) {
      sextets[count++] = static_cast<uint8_t>(v);
      continue;
    }
    if (IsLineBreak(c)) continue;  // MIME-style wrapped input
    if (c != '=' || count < 2) return Illegal(i - 1);
    if (count == 2) {
      // One byte needs "==": the second "=" may stand after line breaks.
      i = SkipLineBreaks(text, i);
      if (i == text.size()) return Illegal(text.size());
      // Reported one before the intruder: on the "=" itself unless line
      // breaks stand between.
      if (text[i] != '=') return Illegal(i - 1);
      ++i;
    }
    // Padding ends the data (RFC 4648 section 3.3 leaves no room for
    // concatenated groups); only line breaks may follow.
    i = SkipLineBreaks(text, i);
    if (i < text.size()) return Illegal(i);
    *done = true;
    break;
  }
  *pos = i;
  uint32_t bits = (uint32_t{sextets[0]} << 18) | (uint32_t{sextets[1]} << 12) |
                  (uint32_t{sextets[2]} << 6) | uint32_t{sextets[3]};
  // Leftover low bits of a padded group are ignored, not checked for zero.
  out->push_back(static_cast<char>(bits >> 16));
  if (count >= 3) out->push_back(static_cast<char>((bits >> 8) & 0xFF));
  if (count == 4) out->push_back(static_cast<char>(bits & 0xFF));
  return Error();
}

}  // namespace

Error Base64Decode(std::string_view text, std::string* out) {
  out->clear();
  out->reserve(text.size() / 4 * 3);
  size_t pos = 0;
  bool done = false;
  while (!done && pos < text.size()) {
    if (Error err = DecodeGroup(text, &pos, out, &done); err.failed()) {
      out->clear();
      return err;
    }
  }
  return Error();
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return uint32_t{static_cast<unsigned char>(data[k])}; };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t bits = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(kBase64Alphabet[bits >> 18]);
    out.push_back(kBase64Alphabet[(bits >> 12) & 0x3F]);
    out.push_back(kBase64Alphabet[(bits >> 6) & 0x3F]);
    out.push_back(kBase64Alphabet[bits & 0x3F]);
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t bits = byte(i) << 16;
    if (rest == 2) bits |= byte(i + 1) << 8;
    out.push_back(kBase64Alphabet[bits >> 18]);
    out.push_back(kBase64Alphabet[(bits >> 12) & 0x3F]);
    out.push_back(rest == 2 ? kBase64Alphabet[(bits >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace quillrelay::codec
