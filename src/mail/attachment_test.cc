#include "mail/attachment.h"

#include <gtest/gtest.h>

#include <string>

namespace quillrelay::mail {
namespace {

TEST(AttachmentTest, NameFromPath) {
  struct {
    std::string path;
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
  MediaTypeTable types;
  EXPECT_EQ(
      AttachmentPartHeaders("informe final.pdf", types),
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

}  // namespace
}  // namespace quillrelay::mail
