/*
 * Tests ParseAddress and ParseAddressFor with three table-driven checks and one timing check. The
 * tables cover accepted inputs with the name and address each must yield, refused inputs with
 * their exact reason text, and the reason as wrapped by ParseAddressFor. The timing check uses
 * megabyte-sized inputs that must parse or fail within a time bound. Each loop parses into a
 * Mailbox and compares fields or error text, with SCOPED_TRACE naming the input when an
 * expectation fails. The refusal table also pins that a failed parse leaves the Mailbox unchanged,
 * so a parser change must keep the exact reasons and that guarantee.
 */
#include "mail/address.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quillrelay::mail {
namespace {

// One accepted input with the display name and addr-spec the parser must store for it; an empty
// name means no display name was found.
struct Accepted {
  std::string text;
  std::string name;
  std::string address;
};

TEST(ParseAddressTest, AcceptsOneMailbox) {
  // Some rows pin joining rules. Blanks and comments between encoded words are dropped
  // ("AnaMar..."), while a plain word between them keeps its spaces. Only the first of two
  // trailing comments becomes the name. A us-ascii word holding byte E9 decodes to U+FFFD. A
  // malformed encoded word stays as written rather than failing.
  const Accepted kCases[] = {
      {"jd@x.y", "", "jd@x.y"},
      {" \t jd@x.y", "", "jd@x.y"},
      {"jd@x.y \t ", "", "jd@x.y"},
      // A cc piece keeps the tab next to its comma; the parser skips it.
      {"\tjd@x.y", "", "jd@x.y"},
      {"jd@x.y\t", "", "jd@x.y"},
      {"John Doe <jd@x.y>", "John Doe", "jd@x.y"},
      {"<jd@x.y>", "", "jd@x.y"},
      {"  John \t  Doe   <jd@x.y>  ", "John Doe", "jd@x.y"},
      {"John Q. Public <jq@x.y>", "John Q. Public", "jq@x.y"},
      {"\"Doe, John\" <jd@x.y>", "Doe, John", "jd@x.y"},
      {"\"A \\\"B\\\" \\\\ C\" <jd@x.y>", "A \"B\" \\ C", "jd@x.y"},
      {"\"\" <jd@x.y>", "", "jd@x.y"},
      {"Ann \"B. C\"   Dee <ad@x.y>", "Ann B. C Dee", "ad@x.y"},
      // Comments: between words, after the mailbox, as the display name.
      {"John (the boss) Doe <jd@x.y>", "John Doe", "jd@x.y"},
      {"<jd@x.y> (office (main))\t(more) ", "", "jd@x.y"},
      {"jd@x.y (John Doe)", "John Doe", "jd@x.y"},
      {"jd@x.y(John Doe)", "John Doe", "jd@x.y"},
      {"jd@x.y (  John \t  Doe  )", "John Doe", "jd@x.y"},
      {"jd@x.y (John (Johnny) Doe)", "John (Johnny) Doe", "jd@x.y"},
      {"jd@x.y (John \\) Doe)", "John ) Doe", "jd@x.y"},
      {"jd@x.y (John) (work)", "John", "jd@x.y"},
      {"jd@x.y ()", "", "jd@x.y"},
      // Quoted local parts are held unquoted.
      {"\"john doe\"@x.y", "", "john doe@x.y"},
      {"\"a\\\"b\"@x.y", "", "a\"b@x.y"},
      {"\"a\tb\"@x.y", "", "a\tb@x.y"},
      {"Name <\"j d\"@x.y>", "Name", "j d@x.y"},
      {"first.last+tag@sub.x.y", "", "first.last+tag@sub.x.y"},
      {"!#$%&'*+-/=?^_`{|}~@x.y", "", "!#$%&'*+-/=?^_`{|}~@x.y"},
      // RFC 2047 display names, charset and encoding letter in either case.
      {"=?UTF-8?Q?Jos=C3=A9_P=C3=A9rez?= <jp@x.y>", "Jos\u00e9 P\u00e9rez", "jp@x.y"},
      {"=?utf-8?b?Sm9zw6k=?= <jp@x.y>", "Jos\u00e9", "jp@x.y"},
      {"=?ISO-8859-1?Q?Jos=E9?= <jp@x.y>", "Jos\u00e9", "jp@x.y"},
      {"=?iso-8859-1?B?Sm9z6Q==?= <jp@x.y>", "Jos\u00e9", "jp@x.y"},
      {"=?US-ASCII?Q?John_Doe?= <jd@x.y>", "John Doe", "jd@x.y"},
      {"=?us-ascii?b?Sm9obg==?= <jd@x.y>", "John", "jd@x.y"},
      {"=?us-ascii?q?a=e9?= <jd@x.y>", "a\ufffd", "jd@x.y"},
      {"=?u\u017f-ASCII?q?Ann?= <a@x.y>", "Ann", "a@x.y"},
      {"=?utf-8?q?Jos=C3=A9?= =?utf-8?q?_P=C3=A9rez?= <jp@x.y>", "Jos\u00e9 P\u00e9rez", "jp@x.y"},
      {"=?utf-8?q?Ana?=\t(c) =?utf-8?q?Mar=C3=ADa?= <am@x.y>", "AnaMar\u00eda", "am@x.y"},
      {"=?utf-8?q?Ana?= y =?utf-8?q?Jos=C3=A9?= <x@y.z>", "Ana y Jos\u00e9", "x@y.z"},
      {"jp@x.y (=?utf-8?q?Jos=C3=A9?=  P)", "Jos\u00e9 P", "jp@x.y"},
      // Not encoded words: kept as written.
      {"\"=?utf-8?q?A?=\" <x@y.z>", "=?utf-8?q?A?=", "x@y.z"},
      {"=?utf-8?x?A?= <x@y.z>", "=?utf-8?x?A?=", "x@y.z"},
      {"=?utf-8?q?=ZZ?= <x@y.z>", "=?utf-8?q?=ZZ?=", "x@y.z"},
      {"=?utf-8?b?QQ=?= <x@y.z>", "=?utf-8?b?QQ=?=", "x@y.z"},
      {"=?utf-8?q?a?=b <x@y.z>", "=?utf-8?q?a?=b", "x@y.z"},
      // Non-ASCII in valid UTF-8.
      {"jos\u00e9@ex\u00e4mple.com", "", "jos\u00e9@ex\u00e4mple.com"},
      {"Jos\u00e9 \u65e5\u672c <\u65e5\u672c@\u4f8b.jp>", "Jos\u00e9 \u65e5\u672c",
       "\u65e5\u672c@\u4f8b.jp"},
      {"\"jos\u00e9\"@x.y", "", "jos\u00e9@x.y"},
      // A group holding exactly one mailbox gives that mailbox.
      {"Team: jd@x.y;", "", "jd@x.y"},
      {"Team:John <jd@x.y> ; (c)", "John", "jd@x.y"},
      {"Team : jd@x.y (Jay);", "Jay", "jd@x.y"},
  };
  // ASSERT_TRUE returns from the whole test body, so one failed parse ends the test there instead
  // of comparing fields of a Mailbox that was never filled.
  for (const Accepted& c : kCases) {
    SCOPED_TRACE(c.text);
    // A fresh Mailbox for each case, so a field left over from an earlier case cannot satisfy an
    // expectation by accident.
    Mailbox box;
    Error err = ParseAddress(c.text, &box);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(box.name, c.name);
    EXPECT_EQ(box.address, c.address);
  }
}

// An input that must be refused, with the full error text expected; nested reasons are joined by
// ": ".
struct Refused {
  std::string text;
  std::string reason;
};

TEST(ParseAddressTest, RefusesWithReason) {
  const Refused kCases[] = {
      {"", "mail: no address"},
      {" \t  ", "mail: no address"},
      {"jd@x.y, ann@x.y", "mail: expected single address, got \", ann@x.y\""},
      {"jd@x.y,\tann@x.y", "mail: expected single address, got \",\\tann@x.y\""},
      {"jd@x.y (c) , ann", "mail: expected single address, got \", ann\""},
      {"John <jd@x.y>, Ann <ann@x.y>", "mail: expected single address, got \", Ann <ann@x.y>\""},
      {"jd@x.y (John) x", "mail: expected single address, got \"x\""},
      {"jd@x.y\x01", "mail: expected single address, got \"\\x01\""},
      {"jd@x.y \"\\", "mail: expected single address, got \"\\\"\\\\\""},
      {"<jd@x.y>>", "mail: expected single address, got \">\""},
      // Comments are skipped only after the mailbox.
      {"(c) jd@x.y", "mail: missing word in phrase: mail: invalid string"},
      {"@x.y", "mail: missing word in phrase: mail: invalid string"},
      {"jd", "mail: missing '@' or angle-addr"},
      {"John Doe", "mail: no angle-addr"},
      {"jd@", "mail: no domain in addr-spec"},
      {"jd@ \t", "mail: no domain in addr-spec"},
      {"jd@,x.y", "mail: no domain in addr-spec"},
      {"<jd@x.y", "mail: unclosed angle-addr"},
      {"John <jd@x.y", "mail: unclosed angle-addr"},
      {"John <jdx.y>", "mail: missing @ in addr-spec"},
      {"John <", "mail: no addr-spec"},
      {"jd@[192.0.2.1]", "mail: domain literals not supported"},
      {"<jd@[192.0.2.1]>", "mail: domain literals not supported"},
      {"\"jd@x.y", "mail: missing word in phrase: mail: unclosed quoted-string"},
      {"John \"Doe <jd@x.y>", "mail: unclosed quoted-string"},
      {"jd@x.y (John", "mail: misformatted parenthetical comment"},
      {"jd@x.y (a (b)", "mail: misformatted parenthetical comment"},
      {"<jd@x.y> (c\\)", "mail: misformatted parenthetical comment"},
      {"John (c <jd@x.y>", "mail: misformatted parenthetical comment"},
      {".jd@x.y", "mail: leading dot in atom"},
      {"jd.@x.y", "mail: trailing dot in atom"},
      {"j..d@x.y", "mail: double dot in atom"},
      {"jd@.x.y", "mail: leading dot in atom"},
      {"jd@x..y", "mail: double dot in atom"},
      {"jd@x.y.", "mail: trailing dot in atom"},
      {"<j..d@x.y>", "mail: double dot in atom"},
      {"John <jd@x.y.>", "mail: trailing dot in atom"},
      {"\"\"@x.y", "mail: empty quoted-string in addr-spec"},
      {"j\xff"
       "d@x.y",
       "mail: missing word in phrase: mail: invalid utf-8 in address: "
       "\"j\\xffd@x.y\""},
      {"jd@x\xc3.y", "mail: invalid utf-8 in address: \"x\\xc3.y\""},
      {"John \xed\xa0\x80 <jd@x.y>",
       "mail: invalid utf-8 in address: \"\\xed\\xa0\\x80 <jd@x.y>\""},
      {"\"j\xff\"@x.y",
       "mail: missing word in phrase: mail: invalid utf-8 in quoted-string: "
       "\"\\\"j\\xff\\\"@x.y\""},
      {"jd@x.y (John \xff)", "mail: invalid utf-8 in comment: \"John \\xff\""},
      {"\"j\x01"
       "d\"@x.y",
       "mail: missing word in phrase: mail: bad character in quoted-string: "
       "'\\x01'"},
      {"\"a\r\n b\"@x.y",
       "mail: missing word in phrase: mail: bad character in quoted-string: "
       "'\\r'"},
      {"\"a\\\x7f\"@x.y",
       "mail: missing word in phrase: mail: bad character in quoted-string: "
       "'\\x7f'"},
      {"=?windows-1252?q?Jos=E9?= <jp@x.y>",
       "mail: missing word in phrase: charset not supported: "
       "\"windows-1252\""},
      {"=?Windows-1252?B?Sm9z6Q==?= <jp@x.y>",
       "mail: missing word in phrase: charset not supported: "
       "\"windows-1252\""},
      {"Ana =?koi8-r?b?QQ==?= <a@x.y>", "mail: charset not supported: \"koi8-r\""},
      {"jp@x.y (=?windows-1252?q?Jos=E9?=)", "mail: charset not supported: \"windows-1252\""},
      {"Team: ;", "mail: empty group"},
      {"Team:; (c)", "mail: empty group"},
      {"Team: jd@x.y, ann@x.y;", "mail: group with multiple addresses"},
      {"Team: jd@x.y", "mail: expected comma"},
      {"Team: ", "mail: no address"},
      {"Team: jd@x.y; ann@x.y", "mail: expected single address, got \"ann@x.y\""},
      {"Team: Inner: jd@x.y;;", "mail: missing '@' or angle-addr"},
  };
  for (const Refused& c : kCases) {
    SCOPED_TRACE(c.text);
    // Prefilled with "kept" values, so the last two expectations show that a failing parse writes
    // neither field.
    Mailbox box{"kept", "kept@x.y"};
    Error err = ParseAddress(c.text, &box);
    ASSERT_TRUE(err.failed());
    EXPECT_EQ(err.text(), c.reason);
    EXPECT_EQ(box.name, "kept");
    EXPECT_EQ(box.address, "kept@x.y");
  }
}

TEST(ParseAddressForTest, WrapsTheReasonWithTheQuotedText) {
  // The wrapper quotes the whole input, with its leading tab and invalid byte escaped, while the
  // inner reason quotes only the part it refers to. The "%w" input checks that text from the
  // caller is quoted literally rather than read as a format directive.
  const Refused kCases[] = {
      {"", "failed to parse mail address \"\": mail: no address"},
      {"jd@x.y, ann@x.y",
       "failed to parse mail address \"jd@x.y, ann@x.y\": "
       "mail: expected single address, got \", ann@x.y\""},
      {"%w \"x",
       "failed to parse mail address \"%w \\\"x\": "
       "mail: unclosed quoted-string"},
      {"\tx\xff",
       "failed to parse mail address \"\\tx\\xff\": mail: missing word in "
       "phrase: mail: invalid utf-8 in address: \"x\\xff\""},
  };
  for (const Refused& c : kCases) {
    SCOPED_TRACE(c.text);
    Mailbox box;
    Error err = ParseAddressFor(c.text, &box);
    ASSERT_TRUE(err.failed());
    EXPECT_EQ(err.text(), c.reason);
  }
  // A valid input must come through the wrapper with both fields set as ParseAddress would set
  // them.
  Mailbox box;
  ASSERT_TRUE(ParseAddressFor("Ann <ann@x.y>", &box).ok());
  EXPECT_EQ(box.name, "Ann");
  EXPECT_EQ(box.address, "ann@x.y");
}

// Hostile shapes of a megabyte each: deep nesting must not recurse and
// nothing may turn quadratic. The CTest timeout bounds each test; the clock
// check makes a slow path fail loudly rather than merely run long.
TEST(ParseAddressTest, LargeHostileInputsStayLinear) {
  // n is 1,048,576, and each loop runs n / 16 = 65,536 times. That makes many_words 131,072 bytes
  // of "w ", many_encoded 65,536 * 14 = 917,504 bytes, and big_group 3 + 65,536 * 7 bytes.
  const size_t n = 1 << 20;
  // Taken before the inputs are built, so building them also counts toward the 20-second bound at
  // the end.
  const auto start = std::chrono::steady_clock::now();
  std::string opens(n, '('), closes(n, ')');
  std::string many_words, many_encoded, big_group = "g: ";
  for (size_t i = 0; i < n / 16; ++i) {
    many_words += "w ";
    many_encoded += "=?utf-8?q?a?= ";
    big_group += "a@b.c, ";
  }
  // The shapes are: n unclosed "(" after the mailbox or inside the phrase, a group of 65,537
  // mailboxes, 65,536 words ahead of one bad byte, an unclosed quote of n bytes, and n dots before
  // "@". The bad-byte reason quotes only "\xff", not the words before it.
  const Refused kRefused[] = {
      {"jd@x.y " + opens, "mail: misformatted parenthetical comment"},
      {"John " + opens + " <jd@x.y>", "mail: misformatted parenthetical comment"},
      {big_group + "a@b.c;", "mail: group with multiple addresses"},
      {many_words + "\xff", "mail: invalid utf-8 in address: \"\\xff\""},
      {"\"" + std::string(n, 'q'),
       "mail: missing word in phrase: "
       "mail: unclosed quoted-string"},
      {std::string(n, '.') + "@x.y", "mail: leading dot in atom"},
  };
  for (const Refused& c : kRefused) {
    // Only the first 32 bytes go into the trace, since a failure would otherwise print a megabyte.
    SCOPED_TRACE(c.text.substr(0, 32));
    Mailbox box;
    Error err = ParseAddress(c.text, &box);
    ASSERT_TRUE(err.failed());
    EXPECT_EQ(err.text(), c.reason);
  }

  Mailbox box;
  // n opens followed by n closes make one comment nested n deep; after the angle-addr it is
  // skipped, so the name stays empty.
  ASSERT_TRUE(ParseAddress("<jd@x.y> " + opens + closes, &box).ok());
  EXPECT_EQ(box.name, "");
  // As the display name, the comment loses only its outermost pair of parentheses; the inner n - 1
  // levels and the "x" are kept as written.
  ASSERT_TRUE(ParseAddress("jd@x.y " + opens + "x" + closes, &box).ok());
  EXPECT_EQ(box.name, opens.substr(1) + "x" + closes.substr(1));
  // Words are joined by single spaces with the trailing blank dropped: 65,536 one-letter words
  // give 2 * 65,536 - 1 = 131,071 bytes.
  ASSERT_TRUE(ParseAddress(many_words + "<jd@x.y>", &box).ok());
  EXPECT_EQ(box.name.size(), n / 16 * 2 - 1);
  // Adjacent encoded words join with no space, so 65,536 words that each decode to "a" give 65,536
  // bytes.
  ASSERT_TRUE(ParseAddress(many_encoded + "<jd@x.y>", &box).ok());
  EXPECT_EQ(box.name, std::string(n / 16, 'a'));
  std::string long_local(n, 'l');
  // A local part of n bytes must be kept whole in the address.
  ASSERT_TRUE(ParseAddress(long_local + "@x.y", &box).ok());
  EXPECT_EQ(box.address, long_local + "@x.y");

  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace quillrelay::mail
