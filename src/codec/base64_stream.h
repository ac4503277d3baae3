// Base64 (RFC 4648 section 4, standard alphabet, "=" padding) for MIME
// bodies: the encoded text cut into lines of 76 characters, each ending with
// CR LF (RFC 2045 section 6.8), produced straight into a caller's buffer so a
// large file can be encoded in fixed-size pieces.
#ifndef QUILLRELAY_CODEC_BASE64_STREAM_H_
#define QUILLRELAY_CODEC_BASE64_STREAM_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace quillrelay::codec {

// Input bytes that make one full 76-character line, and that line's bytes
// with its CR LF.
inline constexpr size_t kBase64LineInput = 57;
inline constexpr size_t kBase64LineSize = 78;

// Bytes that EncodeBase64Lines writes for `size` input bytes: 78 for every
// started group of 57 input bytes, less what padding saves on the last line.
size_t Base64LinesSize(size_t size);

// Encodes `in` into `out` (room for Base64LinesSize(in.size()) bytes) as
// lines of at most 76 characters, each followed by CR LF; returns the bytes
// written. A piece of a longer input may be encoded on its own only when its
// size is a multiple of 57: then the lines of consecutive pieces join up
// exactly as if the whole had been encoded at once. Empty input writes
// nothing. The output may overlap the input only where it ends no later
// than the input does (out + Base64LinesSize(in.size()) <= in.data() +
// in.size()): a buffer filled at its end can be encoded in place.
size_t EncodeBase64Lines(std::string_view in, char* out);

// EncodeBase64Lines without vector instructions, as it runs on CPUs that
// lack them: the reference the vector code is checked against, byte for
// byte, in place or not.
size_t EncodeBase64LinesScalar(std::string_view in, char* out);

// Whether EncodeBase64Lines runs the vector code on this CPU.
bool Base64LinesVectorized();

// Appends the padded Base64 form of `in` to *out, without line breaks.
void AppendBase64(std::string_view in, std::string* out);

}  // namespace quillrelay::codec

#endif  // QUILLRELAY_CODEC_BASE64_STREAM_H_
