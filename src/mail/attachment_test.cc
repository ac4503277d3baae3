/*
 * Tests attachment naming and header writing. AttachmentName is tried on Unix, drive,
 * network-share and degenerate paths, WrittenAttachmentName on reserved and non-ASCII bytes, and
 * AttachmentPartHeaders on a short and an overlong name. The header tests rely on what a default
 * MediaTypeTable returns for each extension. The long-name test pins the exact RFC 2231 section
 * layout, down to how many bytes each line holds.
 */
#include "mail/attachment.h"

#include <gtest/gtest.h>

#include <string>

namespace quillrelay::mail {
namespace {

TEST(AttachmentTest, NameFromPath) {
  struct {
    std::string path;
    // A path that is only separators after prefix removal gives "\", and only the empty path gives
    // ".". "C:informe.pdf" shows a drive prefix is removed even with no separator after it.
    std::string want;
  } cases[] = {
      {"/home/ana/informe.pdf", "informe.pdf"},
      {"C:\\dir\\informe final.pdf", "informe final.pdf"},
      {"C:/dir/mixed\\sep.txt", "sep.txt"},
      {"relative.txt", "relative.txt"},
      {"dir/sub/", "sub"},
      {"dir\\sub\\\\", "sub"},
      {"C:informe.pdf", "informe.pdf"},
      {"C:\\", "\\"},
      {"\\\\server\\share", "\\"},
      {"\\\\server\\share\\doc.txt", "doc.txt"},
      {"//server/share/doc.txt", "doc.txt"},
      {"/", "\\"},
      {"", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(AttachmentName(c.path), c.want);
  }
}

TEST(AttachmentTest, WrittenName) {
  struct {
    std::string name;
    // Reserved bytes become "_" before encoding. Once any non-ASCII byte appears, the whole name
    // becomes one Q word, where a space is written "_" and a "_" produced by replacement is
    // written "=5F".
    std::string want;
  } cases[] = {
      {"informe final.pdf", "informe final.pdf"},
      {"a\"b/c:d<e>f?g\\h|i", "a_b_c_d_e_f_g_h_i"},
      {"tab\tname\x7F", "tab_name_"},
      {"a\xC3\xB1o.txt", "=?UTF-8?q?a=C3=B1o.txt?="},
      {"\xC3\xB1 ?.txt", "=?UTF-8?q?=C3=B1_=5F.txt?="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WrittenAttachmentName(c.name), c.want);
  }
}

TEST(AttachmentTest, PartHeaders) {
  // A default table gives application/pdf for ".pdf" and text/html with a charset for ".HTML", so
  // the upper-case extension still matches here.
  MediaTypeTable types;
  EXPECT_EQ(AttachmentPartHeaders("informe final.pdf", types),
            "Content-Disposition: attachment; filename=\"informe final.pdf\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Type: application/pdf; name=\"informe final.pdf\"\r\n"
            "\r\n");
  EXPECT_EQ(AttachmentPartHeaders("a.HTML", types),
            "Content-Disposition: attachment; filename=\"a.HTML\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Type: text/html; charset=utf-8; name=\"a.HTML\"\r\n"
            "\r\n");
}

// A name too long for its lines goes in RFC 2231 sections in both headers;
// the media type keeps its parameters ahead of them. Each line holds at
// most 78 octets, ";" included, and the two bytes of each "\xC3\xB1" stay
// in one section.
TEST(AttachmentTest, LongNameInSections) {
  MediaTypeTable types;
  // 120 + 4 + 820 + 5 = 949 bytes; once written, the name makes the Content-Disposition line
  // longer than 998 octets.
  const std::string name =
      std::string(120, 'h') + "\xC3\xB1\xC3\xB1" + std::string(820, 'h') + ".html";
  // Each line is " param*N*=", then size bytes of 'h', then ";" CR LF. For filename section 3 that
  // is 13 + 64 + 1 = 78 octets.
  auto sections = [](const std::string& param, int first, int last, size_t size) {
    std::string lines;
    for (int n = first; n <= last; ++n) {
      lines += " " + param + "*" + std::to_string(n) + "*=" + std::string(size, 'h') + ";\r\n";
    }
    return lines;
  };
  // Full sections reach exactly 78 octets, so they hold one byte fewer once the section number has
  // two digits. Name section 1 stops at 9 + 59 + 6 + 1 = 75 octets, because the next 6-byte
  // "%C3%B1" would make 81. Only the last section lacks ";".
  EXPECT_EQ(AttachmentPartHeaders(name, types),
            "Content-Disposition: attachment;\r\n"
            " filename*0*=utf-8''" +
                std::string(57, 'h') + ";\r\n" + sections("filename", 1, 1, 63) +
                " filename*2*=%C3%B1%C3%B1" + std::string(52, 'h') + ";\r\n" +
                sections("filename", 3, 9, 64) + sections("filename", 10, 14, 63) +
                " filename*15*=hhhhh.html\r\n"
                "Content-Transfer-Encoding: base64\r\n"
                "Content-Type: text/html; charset=utf-8;\r\n"
                " name*0*=utf-8''" +
                std::string(61, 'h') +
                ";\r\n"
                " name*1*=" +
                std::string(59, 'h') +
                "%C3%B1;\r\n"
                " name*2*=%C3%B1" +
                std::string(62, 'h') + ";\r\n" + sections("name", 3, 9, 68) +
                sections("name", 10, 13, 67) + " name*14*=" + std::string(14, 'h') +
                ".html\r\n"
                "\r\n");
}

}  // namespace
}  // namespace quillrelay::mail
