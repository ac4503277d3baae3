/*
 * Tests the attachment media-type table and the parser it relies on. BuiltInTable and
 * RegisteredTypes check which type TypeForName gives for a file name, including which registered
 * entry wins, the added charset and how often the registered lookup is asked.
 * ParseMediaTypeAccepts and ParseMediaTypeRefuses check the parser by formatting its result back,
 * and by checking that a refused text leaves the output as it was. HostileTypes is shared between
 * the parser test and the table test, so every text the parser refuses is also shown to fall back
 * cleanly when a lookup or the Linux file readers hand it over.
 */
#include "mail/media_types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ascii.h"
#include "mail/attachment.h"
#include "os/registered_media_types.h"

namespace quillrelay::mail {
namespace {

// One expectation: the file name given to TypeForName and the exact type text it must return.
struct TypeCase {
  std::string name;
  std::string want;
};

// All cases run against the same table object, so its cache of looked-up extensions carries from
// one case to the next. SCOPED_TRACE puts the file name in any failure message.
void ExpectTypes(const MediaTypeTable& table, const std::vector<TypeCase>& cases) {
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(table.TypeForName(c.name), c.want);
  }
}

// A table with no registered lookup set, so only the built-in entries and the default apply. For
// example, "report.pdf.zip" has the extension ".zip", which is not built in, so the earlier ".pdf"
// has no effect. "trailing." has the extension ".", which also has no entry.
TEST(MediaTypesTest, BuiltInTable) {
  ExpectTypes(MediaTypeTable(), {
                                    {"informe final.pdf", "application/pdf"},
                                    {"a.HTML", "text/html; charset=utf-8"},
                                    {"page.htm", "text/html; charset=utf-8"},
                                    {"style.Css", "text/css; charset=utf-8"},
                                    {"app.js", "text/javascript; charset=utf-8"},
                                    {"mod.mjs", "text/javascript; charset=utf-8"},
                                    {"data.json", "application/json"},
                                    {"feed.xml", "text/xml; charset=utf-8"},
                                    {"photo.JPG", "image/jpeg"},
                                    {"photo.jpeg", "image/jpeg"},
                                    {"i.png", "image/png"},
                                    {"i.gif", "image/gif"},
                                    {"i.webp", "image/webp"},
                                    {"i.avif", "image/avif"},
                                    {"i.svg", "image/svg+xml"},
                                    {"m.wasm", "application/wasm"},
                                    // The extension runs from the last ".".
                                    {"report.pdf.zip", "application/octet-stream"},
                                    {"archive.tar.gz", "application/octet-stream"},
                                    {"README", "application/octet-stream"},
                                    {"trailing.", "application/octet-stream"},
                                    {"x.unknownext", "application/octet-stream"},
                                });
}

// The lookup ignores the extension it is asked for and returns the whole list, so the filtering,
// the later-wins order and the checks shown below must all come from the table. For example, ".gz"
// is listed twice and its later entry, application/x-gzip, is the one kept.
TEST(MediaTypesTest, RegisteredTypes) {
  // A careless source that answers every lookup with all it has: the table
  // itself keeps to the extension asked for.
  const std::vector<os::RegisteredMediaType> registered = {
      {".js", "text/plain"},                     // ignored
      {".mjs", "text/plain; charset=utf-8"},     // only ".js" is protected
      {".md", "text/markdown"},                  // charset added
      {".csv", "text/csv; charset=iso-8859-1"},  // kept as registered
      {".ics", "text/calendar; method=REQUEST"},
      {".xml", "application/xml"},  // replaces the built-in entry
      {".Docx",
       "application/"
       "vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".gz", "application/gzip"},
      {".gz", "application/x-gzip"},  // the later entry counts
      {"noext", "application/x-no"},  // no leading "."
      {".", "application/x-dot"},     // too short
      {".bad", "not a media type"},
      {".usable", "application/x-usable ;  v = 1"},  // rewritten with single "; "
      {".eml", "message/rfc822"},                    // composite: skipped
      {".mht", "multipart/related"},
  };
  // Records each extension handed to the lookup exactly as it appears in the name being typed
  // (".MD", ".DOCX"), so the expected list checks both the spelling passed on and that each
  // extension is asked only once.
  std::vector<std::string> asked;
  MediaTypeTable table;
  table.LookUpRegisteredWith([&](std::string_view ext) {
    asked.emplace_back(ext);
    return registered;
  });
  // The order of these cases fixes the order of the asked list. "copia.PDF" comes after
  // "informe.pdf" and adds no second ".pdf" query, which shows the cache ignores letter case.
  // ".js" is still asked even though it is built in. For ".ics" the expected charset appears
  // before the registered method parameter.
  ExpectTypes(table, {
                         {"app.js", "text/javascript; charset=utf-8"},
                         {"mod.mjs", "text/plain; charset=utf-8"},
                         {"notes.MD", "text/markdown; charset=utf-8"},
                         {"t.csv", "text/csv; charset=iso-8859-1"},
                         {"invite.ics", "text/calendar; charset=utf-8; method=REQUEST"},
                         {"feed.xml", "application/xml"},
                         {"carta.DOCX",
                          "application/"
                          "vnd.openxmlformats-officedocument.wordprocessingml.document"},
                         {"a.tar.gz", "application/x-gzip"},
                         {"noext", "application/octet-stream"},
                         {"x.bad", "application/octet-stream"},
                         {"informe.usable", "application/x-usable; v=1"},
                         {"correo.eml", "application/octet-stream"},
                         {"pagina.mht", "application/octet-stream"},
                         {"informe.pdf", "application/pdf"},
                         {"copia.PDF", "application/pdf"},
                     });
  // Asked once an extension, as the first name with it writes it; a name
  // without one is not looked up.
  EXPECT_EQ(asked, (std::vector<std::string>{".js", ".mjs", ".MD", ".csv", ".ics", ".xml", ".DOCX",
                                             ".gz", ".bad", ".usable", ".eml", ".mht", ".pdf"}));
}

// Each text must parse, and FormatMediaType must give back the want text. Blanks around ";" and
// "=" disappear and parts are joined by a single "; ", while letter case, quotes and escapes stay
// as written.
TEST(MediaTypesTest, ParseMediaTypeAccepts) {
  struct Case {
    std::string text;
    std::string want;  // as FormatMediaType writes it back
  };
  // The last case is at the length limit: 2 + 126 + 2 + 62 + 1 + 63 = 256 characters. The "257
  // characters" hostile case is the same text with 64 v's.
  const Case cases[] = {
      {"application/pdf", "application/pdf"},
      {"Text/CSV; Charset=ISO-8859-1", "Text/CSV; Charset=ISO-8859-1"},
      // Blanks at the ends and around ";" and "=" (RFC 2045 allows them).
      {" \tapplication/x-a ; a = b;\tc=d \t", "application/x-a; a=b; c=d"},
      {"application/x-a;a=b", "application/x-a; a=b"},
      // Token characters beyond letters and digits.
      {"application/vnd.ms-excel.sheet.macroEnabled.12",
       "application/vnd.ms-excel.sheet.macroEnabled.12"},
      {"application/x-a; v=1.0+b_c~d!e#f$g%h&i'j*k^l`m{n|o}p",
       "application/x-a; v=1.0+b_c~d!e#f$g%h&i'j*k^l`m{n|o}p"},
      // Quoted-strings keep their quotes and escapes, tspecials and spaces
      // inside them included.
      {"application/x-a; v=\"a b;c=d\"", "application/x-a; v=\"a b;c=d\""},
      {"application/x-a; v=\"\"", "application/x-a; v=\"\""},
      {"application/x-a; v=\"a\\\"b\\\\\"", "application/x-a; v=\"a\\\"b\\\\\""},
      {"application/x-a; title*=utf-8''caf%C3%A9", "application/x-a; title*=utf-8''caf%C3%A9"},
      {"application/x-a; filename=x", "application/x-a; filename=x"},
      // Only the composite top-level types are refused.
      {"application/x-multipart", "application/x-multipart"},
      {"text/x-message; a=multipart", "text/x-message; a=multipart"},
      {"multipartx/y", "multipartx/y"},
      // Type and subtype of 127 characters each (RFC 6838), 256 in all.
      {std::string(127, 't') + "/" + std::string(127, 's'),
       std::string(127, 't') + "/" + std::string(127, 's')},
      {"a/" + std::string(126, 's') + "; " + std::string(62, 'p') + "=" + std::string(63, 'v'),
       "a/" + std::string(126, 's') + "; " + std::string(62, 'p') + "=" + std::string(63, 'v')},
  };
  // ASSERT_TRUE ends the whole test at the first refused text, so later cases are not checked
  // until it passes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MediaType parsed;
    ASSERT_TRUE(ParseMediaType(c.text, &parsed));
    EXPECT_EQ(FormatMediaType(parsed), c.want);
  }
}

// Values that would break the part headers or the header line they stand
// in, or that a mail reader could take apart in another way.
struct HostileType {
  // Label for SCOPED_TRACE, naming what the text tries to do.
  const char* what;
  // A std::string, so texts built with an explicit length keep embedded NULs. For example,
  // "application/x-xyz\0\r\nINJECTED" is 17 + 1 + 2 + 8 = 28 bytes.
  std::string text;
};

// Built once, on the first call, as a function-local static, and shared by ParseMediaTypeRefuses
// and HostileRegisteredTypesAreSkipped.
const std::vector<HostileType>& HostileTypes() {
  static const std::vector<HostileType> kHostile = {
      {"CR LF then a header", "application/x-xyz\r\nX-Injected: yes"},
      {"CR LF CR LF then a body", "application/x-xyz; a=b\r\n\r\nINJECTED"},
      {"CR LF in a quoted value", "application/x-xyz; a=\"b\r\n\r\nINJECTED\""},
      {"folded value", "application/x-xyz;\r\n a=b"},
      {"bare LF", "application/x-xyz; a=b\nINJECTED"},
      {"bare CR", "application/x-xyz; a=b\rINJECTED"},
      {"LF at the end", "application/x-xyz\n"},
      {"CR LF at the end", "application/x-xyz\r\n"},
      {"NUL", std::string("application/x-xyz\0\r\nINJECTED", 28)},
      {"NUL in the subtype", std::string("application/x-x\0yz", 18)},
      {"DEL", "application/x-xyz\x7F"},
      {"control", "application/x-xyz; a=\x01"},
      // As the Windows registry reader hands over U+0085, U+2028 and an
      // unpaired surrogate (which becomes U+FFFD).
      {"C1 control", "application/x-xyz; a=\xC2\x85"},
      {"line separator", "application/x-xyz; a=b\xE2\x80\xA8INJECTED"},
      {"replacement character", "application/x-xyz; a=\xEF\xBF\xBD"},
      {"vertical tab",
       "application/x-xyz;\x0B"
       "a=b"},
      {"form feed", "application/x-xyz; a=b\x0C"},
      {"escape", "application/x-xyz; a=\x1B[2J"},
      {"control in a quoted value", "application/x-xyz; a=\"b\x01\""},
      {"tab in a quoted value", "application/x-xyz; a=\"b\tc\""},
      {"escaped control", "application/x-xyz; a=\"b\\\x01\""},
      {"escaped LF", "application/x-xyz; a=\"b\\\nc\""},
      {"8-bit byte in the subtype", "application/x-caf\xC3\xA9"},
      {"8-bit byte in a value", "application/x-xyz; a=caf\xC3\xA9"},
      {"8-bit byte in a quoted value", "application/x-xyz; a=\"caf\xC3\xA9\""},
      {"lone 8-bit byte", "application/x-xyz; a=\xFF"},
      {"unbalanced quote", "application/x-xyz; a=\"b"},
      {"quote escaped away", "application/x-xyz; a=\"b\\\""},
      {"backslash at the end", "application/x-xyz; a=\"b\\"},
      {"quote inside a token", "application/x-xyz; a=b\"c"},
      {"text after a quoted value", "application/x-xyz; a=\"b\"c"},
      {"two quoted values", "application/x-xyz; a=\"b\" \"c\""},
      {"empty subtype", "application/"},
      {"empty subtype with a parameter", "application/; a=b"},
      {"empty type", "/x-xyz"},
      {"no slash", "application"},
      {"two slashes", "application/x/y"},
      {"blank around the slash", "application / x-xyz"},
      {"space in the subtype", "application/x xyz"},
      {"empty text", ""},
      {"blanks only", " \t "},
      {"trailing semicolon", "application/x-xyz;"},
      {"empty parameter", "application/x-xyz; ; a=b"},
      {"two semicolons", "application/x-xyz;; a=b"},
      {"parameter without =", "application/x-xyz; a"},
      {"parameter without value", "application/x-xyz; a="},
      {"parameter without name", "application/x-xyz; =b"},
      {"parameters without ;", "application/x-xyz; a=b c=d"},
      {"tspecial in a token value", "application/x-xyz; a=b/c"},
      {"tspecial in an attribute", "application/x-xyz; a@b=c"},
      {"comment", "application/x-xyz (comment)"},
      {"attribute twice", "application/x-xyz; a=b; A=c"},
      {"charset twice", "text/x-xyz; charset=utf-8; charset=iso-8859-1"},
      {"name parameter", "application/x-xyz; name=\"evil.exe\""},
      {"Name parameter", "application/x-xyz; Name=evil.exe"},
      {"extended name parameter", "application/x-xyz; name*=utf-8''evil.exe"},
      {"continued name parameter", "application/x-xyz; NAME*0=evil.exe"},
      // Composite types: the decoded file would be read as MIME parts and
      // headers of their own.
      {"multipart", "multipart/mixed; boundary=x"},
      {"multipart in capitals", "MULTIPART/Alternative"},
      {"multipart with blanks", " \tmultipart/related"},
      {"message", "message/rfc822"},
      {"message in mixed case", "Message/Partial; id=\"a\"; number=1; total=2"},
      {"message/global", "message/global"},
      {"type of 128 characters", std::string(128, 't') + "/x"},
      {"subtype of 128 characters", "x/" + std::string(128, 's')},
      {"257 characters",
       "a/" + std::string(126, 's') + "; " + std::string(62, 'p') + "=" + std::string(64, 'v')},
  };
  return kHostile;
}

// Refusal must be all or nothing: besides returning false, ParseMediaType must leave the output
// exactly as it was.
TEST(MediaTypesTest, ParseMediaTypeRefuses) {
  for (const HostileType& h : HostileTypes()) {
    SCOPED_TRACE(h.what);
    // Pre-filled with a known value, so any partial write by the parser would change the formatted
    // text checked below.
    MediaType parsed{"untouched", {{"a", "b"}}};
    EXPECT_FALSE(ParseMediaType(h.text, &parsed));
    EXPECT_EQ(FormatMediaType(parsed), "untouched; a=b");
  }
}

// A refused registered type is skipped as a whole: an earlier usable entry,
// else the built-in table, else the default type applies, and the part
// headers stay the three lines they are.
TEST(MediaTypesTest, HostileRegisteredTypesAreSkipped) {
  // A new table for each hostile text, so nothing cached from one case can hide a failure in the
  // next.
  for (const HostileType& h : HostileTypes()) {
    SCOPED_TRACE(h.what);
    MediaTypeTable table;
    // Registers the hostile text for whatever extension is asked. For ".mixed" a usable entry
    // comes first, so the refused later entry must be skipped rather than replace it.
    table.LookUpRegisteredWith([&](std::string_view ext) {
      std::vector<os::RegisteredMediaType> found;
      if (EqualsIgnoreCase(ext, ".mixed")) found.push_back({".mixed", "application/x-usable"});
      // Lower case, so the entry matches the extension asked for and is judged by ParseMediaType
      // rather than dropped as belonging to another extension.
      found.push_back({AsciiLower(ext), h.text});
      return found;
    });
    // Three fallbacks in turn: ".xyz" has no built-in entry and gets the default, ".pdf" keeps its
    // built-in entry, and ".mixed" keeps the earlier usable registered entry.
    EXPECT_EQ(table.TypeForName("a.xyz"), "application/octet-stream");
    EXPECT_EQ(table.TypeForName("a.pdf"), "application/pdf");
    EXPECT_EQ(table.TypeForName("a.mixed"), "application/x-usable");
    // The complete part headers: three lines and the blank line. The fallback type still gets its
    // name parameter, and no hostile text reaches the output.
    EXPECT_EQ(AttachmentPartHeaders("informe.xyz", table),
              "Content-Disposition: attachment; filename=\"informe.xyz\"\r\n"
              "Content-Transfer-Encoding: base64\r\n"
              "Content-Type: application/octet-stream; name=\"informe.xyz\"\r\n"
              "\r\n");
  }
}

// The Linux files go through the same check: a line that registers a
// hostile type for an extension is read as written and then skipped.
TEST(MediaTypesTest, HostileLinesInTheLinuxFiles) {
  // The two reader formats: mime.types lines give the type and then extensions, and globs2 lines
  // give weight:type:glob.
  enum Format { kMimeTypes, kGlobs2 };
  struct Case {
    const char* what;
    Format format;
    std::string line;  // registers the type for "xyz"
  };
  const Case cases[] = {
      {"control", kMimeTypes, "application/x-xyz;a=\x01 xyz"},
      {"vertical tab", kMimeTypes,
       "application/x-xyz\x0B"
       "INJECTED xyz"},
      {"DEL", kMimeTypes, "application/x-xyz\x7F xyz"},
      {"NUL", kMimeTypes, std::string("application/x-xyz\0INJECTED xyz", 30)},
      {"8-bit bytes", kMimeTypes, "application/x-caf\xC3\xA9 xyz"},
      {"unbalanced quote", kMimeTypes, "application/x-xyz;a=\"b xyz"},
      {"empty subtype", kMimeTypes, "application/ xyz"},
      {"parameter cut at the blank", kMimeTypes, "application/x-xyz; a=b xyz"},
      {"name parameter", kMimeTypes, "application/x-xyz;name=evil.exe xyz"},
      {"bare CR", kGlobs2, "50:application/x-xyz; a=b\rINJECTED:*.xyz"},
      {"escape", kGlobs2, "50:application/x-xyz; a=\x1B[2J:*.xyz"},
      {"NUL", kGlobs2, std::string("50:application/x-xyz\0:*.xyz", 27)},
      {"8-bit bytes", kGlobs2, "50:application/x-caf\xC3\xA9:*.xyz"},
      {"unbalanced quote", kGlobs2, "50:application/x-xyz; a=\"b c:*.xyz"},
      {"empty subtype", kGlobs2, "50:text/:*.xyz"},
      {"empty parameter", kGlobs2, "50:application/x-xyz; ; a=b:*.xyz"},
  };
  // Each line is first read by the OS reader, then judged by the table.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format == kMimeTypes ? "mime.types " : "globs2 ") + c.what);
    // "xyz" has no built-in entry, so the default must result. "pdf" has a built-in entry, which a
    // refused line must not displace.
    for (const char* ext : {"xyz", "pdf"}) {
      std::string text = "# registered\n";
      // The same line for the extension asked for.
      std::string line = c.line;
      // rfind replaces only the last "xyz", which is the extension field, not the "x-xyz" in the
      // type. For example, "application/x-xyz; a=b xyz" becomes "application/x-xyz; a=b pdf", and
      // "*.xyz" becomes "*.pdf".
      line.replace(line.rfind("xyz"), 3, ext);
      text += line + "\n";
      const std::string extension = std::string(".") + ext;
      const std::vector<os::RegisteredMediaType> read =
          c.format == kMimeTypes ? os::ParseMimeTypesFile(text, extension)
                                 : os::ParseMimeGlobs(text, extension);
      // Makes sure the reader passed the line on, so the refusal checked below is the table's and
      // not the reader's.
      ASSERT_EQ(read.size(), 1u) << "the reader itself dropped the line";
      MediaTypeTable table;
      // Answers every extension with the single entry read; the table itself must check that the
      // entry's extension matches.
      table.LookUpRegisteredWith([&](std::string_view) { return read; });
      EXPECT_EQ(table.TypeForName(std::string("a.") + ext),
                extension == ".pdf" ? "application/pdf" : "application/octet-stream");
    }
  }
}

// The text types the system's files register for common extensions
// (/etc/mime.types, the shared MIME database), as the OS room hands them
// over, all get a charset through the registered-type rules.
TEST(MediaTypesTest, SystemShapedTextTypesGetCharset) {
  // Plain text types with no charset, as the system files give them.
  const std::vector<os::RegisteredMediaType> registered = {
      {".txt", "text/plain"}, {".html", "text/html"}, {".htm", "text/html"},
      {".csv", "text/csv"},   {".css", "text/css"},   {".tsv", "text/tab-separated-values"},
  };
  MediaTypeTable table;
  // A well-behaved source that returns only the entries for the extension asked for, comparing
  // without regard to letter case.
  table.LookUpRegisteredWith([&](std::string_view ext) {
    std::vector<os::RegisteredMediaType> out;
    for (const auto& entry : registered) {
      if (EqualsIgnoreCase(entry.extension, ext)) out.push_back(entry);
    }
    return out;
  });
  // Each expected type ends in the added charset=utf-8. "a.HTM" asks ".HTM", which the source
  // matches to ".htm". ".html" replaces the built-in entry but gives the same text.
  ExpectTypes(table, {
                         {"a.txt", "text/plain; charset=utf-8"},
                         {"a.html", "text/html; charset=utf-8"},
                         {"a.HTM", "text/html; charset=utf-8"},
                         {"a.csv", "text/csv; charset=utf-8"},
                         {"a.css", "text/css; charset=utf-8"},
                         {"a.tsv", "text/tab-separated-values; charset=utf-8"},
                     });
}

}  // namespace
}  // namespace quillrelay::mail
