// Header lines as the message writes them at its top level.
#ifndef QUILLRELAY_MAIL_HEADER_FORMAT_H_
#define QUILLRELAY_MAIL_HEADER_FORMAT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "mail/address.h"
#include "os/clock.h"

namespace quillrelay::mail {

// RFC 5322 section 2.1.1: no line of a message may exceed 998 octets, CR LF
// not counted.
inline constexpr size_t kMaxLineLength = 998;

// True when FoldHeader keeps every line of `value` within kMaxLineLength:
// each of its blank-separated words, with the blank that begins a
// continuation line, fits, that is no word is longer than 997 octets.
bool FitsFoldedLines(std::string_view value);

// True when the address, as the From, To and Cc headers write it between
// angle brackets and followed by the comma of a list, fits a folded line.
bool AddressFitsHeaderLine(std::string_view address);

// One header, folded, ending with CR LF: "name: " and the values joined with
// ", ", cut at every space into words. A word that would leave a budget of 1
// or less starts a continuation line (CR LF and one space); the budget is 72
// minus the name's length on the first line and 73 on every later one, and
// each word and each space spends it. The space before an inserted CR LF is
// dropped. Words are never broken, so one longer than the budget makes a
// longer line.
std::string FoldHeader(std::string_view name, const std::vector<std::string>& values);

// A mailbox as the From, To and Cc headers show it: "<local@domain>", the
// local part quoted unless it is a dot-atom; a display name before it, as a
// quoted string when it is printable ASCII with blanks and tabs and that
// string FitsFoldedLines, otherwise as "utf-8" encoded words (B when it
// holds any of "#$%&'(),.:;<>@[]^`{|}~ or a double quote, Q else).
std::string RenderMailbox(const Mailbox& mailbox);

// The addr-spec alone, as RenderMailbox writes it between the angle
// brackets: "local@domain", the local part quoted unless it is a dot-atom.
std::string RenderAddress(std::string_view address);

// RFC 5322 section 3.3 date-time with English names and numeric offset:
// "Mon, 02 Jan 2006 15:04:05 -0700".
std::string FormatDate(const os::LocalTime& t);

}  // namespace quillrelay::mail

#endif  // QUILLRELAY_MAIL_HEADER_FORMAT_H_
