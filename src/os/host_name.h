// The local computer's host name, without domain.
#ifndef QUILLRELAY_OS_HOST_NAME_H_
#define QUILLRELAY_OS_HOST_NAME_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace quillrelay::os {

// The name as UsableHostName leaves it: empty when the system's name is
// not a host name. Fails with the system's text when there is none to read.
Error HostName(std::string* out);

// `name` when it can stand for this machine in EHLO (RFC 5321 section
// 4.1.2, Domain) and after the "@" of a Message-ID: labels of ASCII
// letters, digits and hyphens joined by single dots, each label of 1 to 63
// characters that neither starts nor ends with a hyphen (RFC 1123 section
// 2.1), at most 253 characters in all. Anything else (a blank, an
// underscore, a letter outside ASCII, a control, an empty label) gives an
// empty name: what anyone who may rename the computer chose must not
// become syntax in a command or a header.
std::string UsableHostName(std::string_view name);

}  // namespace quillrelay::os

#endif  // QUILLRELAY_OS_HOST_NAME_H_
