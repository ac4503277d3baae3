// Throughput of the message writer's encoders and of the whole writer with a
// large attachment, against a plain read-and-Base64 of the same file.
//   build-mail-rel/quillrelay_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/byte_sink.h"
#include "codec/base64_stream.h"
#include "codec/quoted_printable.h"
#include "mail/enviar_correo.h"
#include "mail/message.h"
#include "os/file.h"

namespace {

using quillrelay::ByteSink;
using quillrelay::Error;

// Swallows everything written to it and only counts the bytes, so the benchmarks time encoding and
// writing with no output cost; DoNotOptimize on the data pointer keeps each write from being
// optimized away.
class NullSink : public ByteSink {
 public:
  Error Write(std::string_view data) override {
    bytes += data.size();
    benchmark::DoNotOptimize(data.data());
    return Error();
  }
  size_t bytes = 0;
};

// The fixed seed gives every run the same bytes; 8 bytes are copied per step, so when size is not
// a multiple of 8 the tail stays zero (size 10 leaves bytes 8 and 9 as '\0').
std::string RandomBytes(size_t size) {
  std::mt19937_64 rng(1);
  std::string s(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// Mostly Spanish prose: ASCII words, some accented letters, line breaks,
// the odd "=" and trailing blank.
std::string TextBody(size_t size) {
  // The accented words are split into two literals because a hex escape runs on through following
  // hex digits: "\xB1a" or "\xA9c" would be read as one escape.
  const char* words[] = {"el ",
                         "informe ",
                         "mensual ",
                         "de ",
                         "se\xC3\xB1"
                         "ales ",
                         "coordinaci\xC3\xB3n ",
                         "t\xC3\xA9"
                         "cnica ",
                         "1+1=2 ",
                         "proyecto ",
                         "ferroviario, ",
                         "fechas.\n",
                         "a\xC3\xB1o \n"};
  std::mt19937 rng(2);
  std::string s;
  while (s.size() < size) s += words[rng() % 12];
  // Trimming to the exact size may cut the last word, even between the two bytes of an accented
  // letter, so the encoder also sees a split UTF-8 sequence.
  s.resize(size);
  return s;
}

void BM_Base64Lines(benchmark::State& state) {
  const std::string in = RandomBytes(
      quillrelay::mail::Message::ReadChunkFor(quillrelay::mail::WireWriter::kDefaultWriteSize));
  // The output is sized by Base64LinesSize, so each encode of the same input fills the same
  // buffer.
  std::vector<char> out(quillrelay::codec::Base64LinesSize(in.size()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(quillrelay::codec::EncodeBase64Lines(in, out.data()));
    benchmark::ClobberMemory();
  }
  // Throughput counts input bytes, not the larger Base64 output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Base64Lines);

void BM_QuotedPrintable(benchmark::State& state) {
  // 4 << 20 is 4 MiB of text.
  const std::string body = TextBody(4 << 20);
  for (auto _ : state) {
    // A fresh sink and encoder each pass, so the Close that flushes the encoder is timed too.
    NullSink sink;
    quillrelay::codec::QuotedPrintableEncoder qp(sink);
    (void)qp.Write(body);
    (void)qp.Close();
    benchmark::DoNotOptimize(sink.bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_QuotedPrintable);

// A 256 MiB file in the temporary directory, created once; the page cache
// holds it after the first pass, so both benchmarks below read from memory.
std::string g_attachment;  // removed again by main

const std::string& AttachmentFile() {
  // Only the first call writes the file; later calls return the cached path.
  if (g_attachment.empty()) {
    auto p = std::filesystem::temp_directory_path() / "quillrelay_bench_attachment.bin";
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    const std::string block = RandomBytes(1 << 20);
    // 256 copies of one 1 MiB random block make 256 MiB.
    for (int i = 0; i < 256; ++i) {
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // The path is set only once the file is written, and main removes the file only when it is
    // set.
    g_attachment = p.string();
  }
  return g_attachment;
}

// The baseline: read the file in the writer's chunk size and Base64 it into
// a buffer, nothing else.
void BM_ReadAndBase64(benchmark::State& state) {
  const std::string& path = AttachmentFile();
  const size_t chunk =
      quillrelay::mail::Message::ReadChunkFor(quillrelay::mail::WireWriter::kDefaultWriteSize);
  std::unique_ptr<char[]> in(new char[chunk]);
  std::vector<char> out(quillrelay::codec::Base64LinesSize(chunk));
  int64_t total = 0;
  for (auto _ : state) {
    // The file is opened again each pass, so the open is in the timing.
    std::unique_ptr<quillrelay::os::File> file;
    if (quillrelay::os::OpenRead(path, &file).failed()) {
      state.SkipWithError("open failed");
      return;
    }
    for (;;) {
      size_t got = 0;
      // A read error ends the pass like end of file does, and total then counts only the bytes
      // that were read.
      if (file->Read(in.get(), chunk, &got).failed() || got == 0) break;
      quillrelay::codec::EncodeBase64Lines(std::string_view(in.get(), got), out.data());
      benchmark::ClobberMemory();
      total += static_cast<int64_t>(got);
    }
  }
  state.SetBytesProcessed(total);
}
BENCHMARK(BM_ReadAndBase64)->Unit(benchmark::kMillisecond);

// The whole writer: headers, body and the same file as an attachment.
void BM_WriteMessageWithAttachment(benchmark::State& state) {
  quillrelay::DatosMail request;
  request.From = "Ana <ana@example.com>";
  request.To = "bob@example.org";
  request.Subject = "Informe";
  request.Body = "Adjunto el archivo.\n";
  request.Files = {AttachmentFile()};
  std::unique_ptr<quillrelay::mail::Message> m;
  // The message is composed once, outside the timed loop; each pass writes the same message again.
  if (quillrelay::mail::ComposeMessage(request, &m).failed()) {
    state.SkipWithError("composition failed");
    return;
  }
  int64_t total = 0;
  for (auto _ : state) {
    NullSink sink;
    int64_t written = 0;
    if (m->WriteTo(sink, &written).failed()) {
      state.SkipWithError("write failed");
      return;
    }
    // Throughput counts only the attachment's size, not headers or the encoded output; the size
    // lookup runs inside the timed loop.
    total += static_cast<int64_t>(std::filesystem::file_size(AttachmentFile()));
  }
  state.SetBytesProcessed(total);
}
BENCHMARK(BM_WriteMessageWithAttachment)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Unknown arguments stop the program before any benchmark runs, so no attachment file is
  // created.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing at exit.
  if (!g_attachment.empty()) std::filesystem::remove(g_attachment, ec);
  return 0;
}
