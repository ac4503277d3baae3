/*
 * Checks SendError's text for each mix of errors, recipients and message ID, and that ToError
 * carries the same text.
 */
#include "smtp/send_error.h"

#include <gtest/gtest.h>

namespace quillrelay::smtp {
namespace {

TEST(SendErrorTest, TextTable) {
  struct Case {
    SendError error;
    const char* text;
  };
  // Several errors are joined by ", ", and so are recipients, with the message ID after them. With
  // no errors the text ends at the stage with no colon, and a newline inside an error text is kept
  // as it is.
  const Case cases[] = {
      {{"checking SMTP connection", {"not connected to SMTP server"}, {}, ""},
       "checking SMTP connection: not connected to SMTP server"},
      {{"sending SMTP MAIL FROM command", {"550 5.1.0 no", "421 closing"}, {}, ""},
       "sending SMTP MAIL FROM command: 550 5.1.0 no, 421 closing"},
      {{"sending SMTP RCPT TO command", {"550 unknown b"}, {"b@x.org"}, ""},
       "sending SMTP RCPT TO command: 550 unknown b, affected recipient(s): b@x.org"},
      {{"sending SMTP RCPT TO command", {"550 a", "551 c"}, {"a@x.org", "c@x.org"}, ""},
       "sending SMTP RCPT TO command: 550 a, 551 c, affected recipient(s): a@x.org, c@x.org"},
      {{"closing SMTP DATA writer", {"554 spam"}, {}, "<abc@host>"},
       "closing SMTP DATA writer: 554 spam, affected message ID: <abc@host>"},
      {{"sending SMTP RCPT TO command", {"550 a"}, {"a@x.org"}, "<id@h>"},
       "sending SMTP RCPT TO command: 550 a, affected recipient(s): a@x.org, "
       "affected message ID: <id@h>"},
      {{"sending message content", {}, {}, ""}, "sending message content"},
      {{"sending SMTP DATA command", {"451 line one\nline two"}, {}, ""},
       "sending SMTP DATA command: 451 line one\nline two"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.Text(), c.text);
    // ToError wraps Text() unchanged, so both must match.
    EXPECT_EQ(c.error.ToError().text(), c.text);
  }
}

}  // namespace
}  // namespace quillrelay::smtp
