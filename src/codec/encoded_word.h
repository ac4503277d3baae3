// RFC 2047 encoded words for header texts (Subject, attachment names,
// display names).
#ifndef QUILLRELAY_CODEC_ENCODED_WORD_H_
#define QUILLRELAY_CODEC_ENCODED_WORD_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace quillrelay::codec {

enum class WordEncoding { kQ, kB };

// True when `text` holds a byte below 0x20 other than tab, the byte 0x7F or
// any byte of a non-ASCII character; only such texts are encoded.
bool NeedsWordEncoding(std::string_view text);

// `text` unchanged when it needs no encoding; otherwise one or more encoded
// words "=?<charset>?q?...?=" (or "?b?"), separated by one space. No word
// exceeds 75 characters and no UTF-8 character is divided between words:
// Q starts a new word before a character that would take the encoded text
// past 63 characters; B keeps a text whose Base64 form fits in 63 characters
// in one word and otherwise cuts it into pieces of at most 45 bytes.
// `charset` is written as given ("UTF-8", "utf-8").
std::string EncodeHeaderText(WordEncoding encoding, std::string_view charset,
                             std::string_view text);

// The encoded words of EncodeHeaderText for any text, also one that needs
// no encoding: RFC 2047 allows encoded words for ASCII too, and they are
// the way to write a word too long for a header line in pieces that fold.
// An empty text gives one empty encoded word.
std::string EncodeWords(WordEncoding encoding, std::string_view charset, std::string_view text);

// Decodes `word` into *out when it is one RFC 2047 encoded word
// ("=?charset?q|b?text?=", Q with "_" for a space and either case of hex
// digit, B with padding), setting *encoded; the text is UTF-8 afterwards.
// Anything else, a malformed encoded word included, is copied to *out as
// written (RFC 2047 6.3), *encoded false. Fails, leaving *out holding
// `word`, only for a well-formed word whose charset is not UTF-8,
// ISO-8859-1 or US-ASCII: "charset not supported: %q" (the label lower-cased).
Error DecodeEncodedWord(std::string_view word, std::string* out, bool* encoded);

}  // namespace quillrelay::codec

#endif  // QUILLRELAY_CODEC_ENCODED_WORD_H_
