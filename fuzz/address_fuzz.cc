// Feeds arbitrary bytes to the mailbox parser: no crash, no sanitizer report;
// an accepted text gives local part "@" dot-atom domain, a refused one a
// "mail: " reason, the caller's wrapper and an untouched result. An
// accepted address either has an SMTP path that holds no control byte and
// parses back, alone and in angle brackets, to the same address, or holds
// a control byte in its local part and is refused for it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fuzz_check.h"
#include "mail/address.h"
#include "smtp/envelope_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quillrelay::mail::Mailbox;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  Mailbox box{"untouched", "untouched"};
  quillrelay::Error err = quillrelay::mail::ParseAddress(text, &box);
  if (err.ok()) {
    size_t at = box.address.rfind('@');
    Check(at != std::string::npos && at > 0);
    std::string_view domain = std::string_view(box.address).substr(at + 1);
    Check(!domain.empty() && domain.front() != '.' && domain.back() != '.');
    Check(domain.find("..") == std::string_view::npos);

    bool control = false;
    for (char c : std::string_view(box.address).substr(0, at)) {
      control |= static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    }
    std::string path = "untouched";
    quillrelay::Error refused = quillrelay::smtp::EnvelopePath(box.address, &path);
    Check(refused.failed() == control);
    if (refused.failed()) {
      Check(StartsWith(refused.text(), "smtp: control character in local part"));
      Check(path == "untouched");
    } else {
      for (char c : path) Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
      for (const std::string& written : {path, "<" + path + ">"}) {
        Mailbox back;
        Check(quillrelay::mail::ParseAddress(written, &back).ok());
        Check(back.address == box.address && back.name.empty());
      }
    }
  } else {
    Check(StartsWith(err.text(), "mail: "));
    Check(box.name == "untouched" && box.address == "untouched");
  }

  Mailbox again;
  quillrelay::Error wrapped = quillrelay::mail::ParseAddressFor(text, &again);
  Check(wrapped.ok() == err.ok());
  if (wrapped.ok()) {
    Check(again.name == box.name && again.address == box.address);
  } else {
    Check(wrapped.text() ==
          "failed to parse mail address " + quillrelay::Quote(text) + ": " + err.text());
  }
  return 0;
}
