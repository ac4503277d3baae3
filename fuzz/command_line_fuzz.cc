// The Windows command-line splitter over fuzzed lines of UTF-16 code units
// (two input bytes each, lone surrogates included). The argument spans that
// FindCommandLineArgument reports must unquote to exactly what
// SplitCommandLine gives, lie in order inside the line and end where the
// list ends; and any list of arguments quoted the way Windows programs
// quote them splits back into itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "os/command_line.h"

namespace {

namespace os = quillrelay::os;

// The quoting that CommandLineToArgvW undoes: backslashes are doubled only
// before a quote and before the closing quote.
std::wstring QuoteArgument(std::wstring_view arg) {
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

void CheckSpans(std::wstring_view line) {
  const std::vector<std::wstring> args = os::SplitCommandLine(line);
  if (line.empty()) {
    Check(args.empty());
    return;
  }
  Check(!args.empty());
  size_t begin = 1, end = 1;
  Check(os::FindCommandLineArgument(line, 0, &begin, &end));
  Check(begin == 0 && end <= line.size());
  size_t previous_end = end;
  for (size_t k = 1; k < args.size(); ++k) {
    Check(os::FindCommandLineArgument(line, static_cast<int>(k), &begin, &end));
    Check(previous_end <= begin && begin < end && end <= line.size());
    Check(line[begin] != L' ' && line[begin] != L'\t');
    // The first argument may follow a quoted program name directly
    // ("\"a\"b"); every later one follows a blank.
    if (k > 1 || previous_end < begin) {
      Check(previous_end < begin && (line[begin - 1] == L' ' || line[begin - 1] == L'\t'));
    }
    Check(os::UnquoteArgument(line.substr(begin, end - begin)) == args[k]);
    previous_end = end;
  }
  Check(!os::FindCommandLineArgument(line, static_cast<int>(args.size()), &begin, &end));
  Check(!os::FindCommandLineArgument(line, -1, &begin, &end));
}

void CheckRoundTrip(const std::vector<std::wstring>& args) {
  std::wstring line = L"\"C:\\Program Files\\quillrelay\\quillrelay.exe\"";
  for (const std::wstring& arg : args) line += L" " + QuoteArgument(arg);
  const std::vector<std::wstring> back = os::SplitCommandLine(line);
  Check(back.size() == args.size() + 1);
  Check(back[0] == L"C:\\Program Files\\quillrelay\\quillrelay.exe");
  for (size_t k = 0; k < args.size(); ++k) Check(back[k + 1] == args[k]);
  CheckSpans(line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::wstring line;
  for (size_t i = 0; i + 1 < size; i += 2) {
    line += static_cast<wchar_t>(data[i] | data[i + 1] << 8);
  }
  CheckSpans(line);

  // Whatever the splitter read out of the line, quoted again.
  std::vector<std::wstring> args = os::SplitCommandLine(line);
  if (!args.empty()) args.erase(args.begin());
  CheckRoundTrip(args);

  // The units themselves as arguments, cut at each NUL.
  std::vector<std::wstring> raw(1);
  for (wchar_t c : line) {
    if (c == L'\0') {
      raw.emplace_back();
    } else {
      raw.back() += c;
    }
  }
  CheckRoundTrip(raw);
  return 0;
}
