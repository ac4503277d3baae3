/*
 * Table tests of the header formatting functions, each case compared with the exact bytes
 * expected. They cover FoldHeader's budgets and folding, FoldHeader over an RFC 2047 encoded
 * Subject, and RenderMailbox's choice between a quoted string and B or Q encoded words, with its
 * local-part quoting. They also cover FormatDate's names and numeric offset.
 */
#include "mail/header_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/encoded_word.h"

namespace quillrelay::mail {
namespace {

// The values are joined with ", " before folding, so a list folds right after the comma of one of
// its members.
struct FoldCase {
  std::string name;
  std::vector<std::string> values;
  std::string want;
};

TEST(HeaderFormatTest, FoldTable) {
  const std::string w = "abcdefghi";  // nine characters, plus a digit
  // With the name Subject the first budget is 65. Five ten-character words and four spaces leave
  // 11, and the next space leaves 10. A sixth word would leave 0, so it folds; a continuation
  // line's 73 takes six.
  const FoldCase cases[] = {
      {"Subject", {""}, "Subject: \r\n"},
      {"Subject", {"Hello world"}, "Subject: Hello world\r\n"},
      {"Subject", {"a  b"}, "Subject: a  b\r\n"},
      // Budget 65 on the first line, 73 on continuation lines.
      {"Subject",
       {w + "1 " + w + "2 " + w + "3 " + w + "4 " + w + "5 " + w + "6 " + w + "7 " + w + "8 " + w +
        "9 " + w + "A " + w + "B " + w + "C"},
       "Subject: abcdefghi1 abcdefghi2 abcdefghi3 abcdefghi4 abcdefghi5\r\n"
       " abcdefghi6 abcdefghi7 abcdefghi8 abcdefghi9 abcdefghiA abcdefghiB\r\n"
       " abcdefghiC\r\n"},
      // A first word that leaves a budget of 1 or less starts on the
      // continuation line; 63 characters still fit.
      {"Subject", {std::string(63, 'x')}, "Subject: " + std::string(63, 'x') + "\r\n"},
      {"Subject", {std::string(64, 'x')}, "Subject:\r\n " + std::string(64, 'x') + "\r\n"},
      {"Subject",
       {std::string(80, 'x') + " y"},
       "Subject:\r\n " + std::string(80, 'x') + "\r\n y\r\n"},
      // Lists are joined with ", " and folded between their members.
      {"Cc",
       {"<user01@example.com>", "<user02@example.com>", "<user03@example.com>",
        "<user04@example.com>", "<user05@example.com>", "<user06@example.com>",
        "<user07@example.com>"},
       "Cc: <user01@example.com>, <user02@example.com>, "
       "<user03@example.com>,\r\n"
       " <user04@example.com>, <user05@example.com>, <user06@example.com>,\r\n"
       " <user07@example.com>\r\n"},
      // Only the space written before the fold goes; an extra one stays.
      {"X", {std::string(68, 'a') + "  b"}, "X: " + std::string(68, 'a') + " \r\n b\r\n"},
  };
  // In the X case the budget is 71. The 68 a's leave 3 and the space 2; the empty word between the
  // two spaces leaves 2 and its space 1. "b" would then leave 0, so the line folds and only the
  // last space is dropped.
  for (const FoldCase& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FoldHeader(c.name, c.values), c.want);
  }
}

// Encoding and folding together, as the Subject goes out: each encoded word
// of a long non-ASCII subject on its own continuation line.
TEST(HeaderFormatTest, EncodedSubjectTable) {
  // A newline in the subject travels as =0A inside an encoded word, so the header stays one line.
  // In the long case the first encoded word would leave 1 or less after "Subject: ", so the name
  // stands alone on its line.
  struct {
    std::string subject;
    std::string want;
  } cases[] = {
      {"Informe mensual", "Subject: Informe mensual\r\n"},
      {"l\xC3\xADnea\nnueva", "Subject: =?UTF-8?q?l=C3=ADnea=0Anueva?=\r\n"},
      {"Reuni\xC3\xB3n de coordinaci\xC3\xB3n: se\xC3\xB1"
       "alizaci\xC3\xB3n ferroviaria, "
       "informaci\xC3\xB3n t\xC3\xA9"
       "cnica y pr\xC3\xB3ximas fechas",
       "Subject:\r\n"
       " =?UTF-8?q?Reuni=C3=B3n_de_coordinaci=C3=B3n:_se=C3=B1alizaci=C3=B3n_"
       "ferro?=\r\n"
       " =?UTF-8?q?viaria,_informaci=C3=B3n_t=C3=A9cnica_y_pr=C3=B3ximas_"
       "fechas?=\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FoldHeader("Subject",
                         {codec::EncodeHeaderText(codec::WordEncoding::kQ, "UTF-8", c.subject)}),
              c.want);
  }
}

TEST(HeaderFormatTest, RenderMailboxTable) {
  struct {
    Mailbox mailbox;
    std::string want;
  } cases[] = {
      {{"", "john@example.com"}, "<john@example.com>"},
      {{"John Doe", "john@example.com"}, "\"John Doe\" <john@example.com>"},
      {{"O\"Brien \\ x\ty", "o@example.com"}, "\"O\\\"Brien \\\\ x\ty\" <o@example.com>"},
      {{"Jos\xC3\xA9", "jose@example.com"}, "=?utf-8?q?Jos=C3=A9?= <jose@example.com>"},
      {{"Jos\xC3\xA9 P\xC3\xA9rez", "j@example.com"},
       "=?utf-8?q?Jos=C3=A9_P=C3=A9rez?= <j@example.com>"},
      {{"Zo\xC3\xAB, Ltd.", "zoe@example.com"}, "=?utf-8?b?Wm/DqywgTHRkLg==?= <zoe@example.com>"},
      {{"Zo\xC3\xAB~", "zoe@example.com"}, "=?utf-8?b?Wm/Dq34=?= <zoe@example.com>"},
      // Local parts: dot-atom as it is, anything else quoted.
      {{"", "first.last@example.com"}, "<first.last@example.com>"},
      {{"", "john doe@example.com"}, "<\"john doe\"@example.com>"},
      {{"", "a..b@example.com"}, "<\"a..b\"@example.com>"},
      {{"", ".a@example.com"}, "<\".a\"@example.com>"},
      {{"", "a.@example.com"}, "<\"a.\"@example.com>"},
      {{"", "a\"b@example.com"}, "<\"a\\\"b\"@example.com>"},
      {{"", "x@y@example.com"}, "<\"x@y\"@example.com>"},
      // Non-ASCII addresses go out as they are.
      {{"",
        "\xC3\xB1"
        "and\xC3\xBA@ejemplo.es"},
       "<\xC3\xB1"
       "and\xC3\xBA@ejemplo.es>"},
      {{"",
        "user@dominio.espa\xC3\xB1"
        "a"},
       "<user@dominio.espa\xC3\xB1"
       "a>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(RenderMailbox(c.mailbox), c.want);
  }
}

// LocalTime's fields here are year, month, day, hour, minute, second, weekday (0 for Sunday) and
// the UTC offset in minutes. For -210, the sign is "-", 210/60 is 3 and 210%60 is 30, giving
// "-0330".
TEST(HeaderFormatTest, FormatDateTable) {
  struct {
    os::LocalTime t;
    std::string want;
  } cases[] = {
      {{2006, 1, 2, 15, 4, 5, 1, -420}, "Mon, 02 Jan 2006 15:04:05 -0700"},
      {{2024, 12, 31, 23, 59, 59, 2, 330}, "Tue, 31 Dec 2024 23:59:59 +0530"},
      {{2025, 6, 7, 0, 0, 0, 6, 0}, "Sat, 07 Jun 2025 00:00:00 +0000"},
      {{1999, 9, 19, 9, 9, 9, 0, -210}, "Sun, 19 Sep 1999 09:09:09 -0330"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDate(c.t), c.want);
  }
}

}  // namespace
}  // namespace quillrelay::mail
