#include "os/host_name.h"

#include <string>

#include "os/system_error.h"
#include "os/utf16_windows.h"
#include "os/win32_windows.h"

namespace quillrelay::os {

Error HostName(std::string* out) {
  // ComputerNameDnsHostname: the DNS label alone, without the primary DNS
  // suffix, and not the upper-case, 15-character NetBIOS name that
  // GetComputerNameW gives.
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  if (::GetLastError() != ERROR_MORE_DATA || size == 0) {
    return Error::Fail(SystemErrorText(static_cast<int>(::GetLastError())));
  }
  // `size` now counts the terminating NUL as well.
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) {
    return Error::Fail(SystemErrorText(static_cast<int>(::GetLastError())));
  }
  name.resize(size);  // on success `size` excludes the NUL
  *out = UsableHostName(WideToUtf8(name));
  return Error();
}

}  // namespace quillrelay::os
