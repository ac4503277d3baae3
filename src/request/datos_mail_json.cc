#include "request/datos_mail_json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/utf8.h"
#include "codec/json.h"

namespace quillrelay::request {
namespace {

enum class FieldType { kText, kInt, kBool, kList };

struct Field {
  const char* key;
  FieldType type;
  std::string DatosMail::*text = nullptr;
  int64_t DatosMail::*integer = nullptr;
  bool DatosMail::*flag = nullptr;
};

const Field kFields[] = {
    {"server", FieldType::kText, &DatosMail::Server},
    {"port", FieldType::kInt, nullptr, &DatosMail::Port},
    {"oauth", FieldType::kBool, nullptr, nullptr, &DatosMail::Oauth},
    {"ssl", FieldType::kBool, nullptr, nullptr, &DatosMail::Ssl},
    {"login", FieldType::kBool, nullptr, nullptr, &DatosMail::Login},
    {"user", FieldType::kText, &DatosMail::User},
    {"oauthuuid", FieldType::kText, &DatosMail::OauthUUID},
    {"pass", FieldType::kText, &DatosMail::Pass},
    {"from", FieldType::kText, &DatosMail::From},
    {"to", FieldType::kText, &DatosMail::To},
    {"cc", FieldType::kText, &DatosMail::Cc},
    {"bcc", FieldType::kText, &DatosMail::Bcc},
    {"subject", FieldType::kText, &DatosMail::Subject},
    {"body", FieldType::kText, &DatosMail::Body},
    {"files", FieldType::kList},
    // The token member keeps the field's own capitalised name.
    {"AccessToken", FieldType::kText, &DatosMail::AccessToken},
};

const char* TypeName(FieldType type) {
  switch (type) {
    case FieldType::kText:
      return "string";
    case FieldType::kInt:
      return "int64";
    case FieldType::kBool:
      return "bool";
    case FieldType::kList:
      return "[]string";
  }
  return "";
}

const Field* Lookup(std::string_view key) {
  for (const Field& f : kFields) {
    if (key == f.key) return &f;
  }
  for (const Field& f : kFields) {
    if (EqualsUnderCaseFolding(key, f.key)) return &f;
  }
  return nullptr;
}

// A JSON integer in int64 range; no fraction or exponent, even for whole
// values such as 25.0 or 2e1.
bool ParseInt64(std::string_view literal, int64_t* out) {
  bool negative = !literal.empty() && literal[0] == '-';
  if (negative) literal.remove_prefix(1);
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  const std::optional<uint64_t> parsed = ParseDecimal(literal, limit);
  if (!parsed) return false;
  const uint64_t v = *parsed;
  // Two's complement: -2^63 has no positive twin, so negate in unsigned.
  *out = negative ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
  return true;
}

Error TypeError(std::string_view kind, std::string_view key, const char* type) {
  return Error::Fail("json: cannot unmarshal " + std::string(kind) + " into DatosMail field " +
                     std::string(key) + " of type " + type);
}

// The file list keeps the storage of earlier `files` members: a null
// element leaves a slot as an earlier array filled it, and only null or []
// drops the storage. `slots` holds the values past the list's current
// length, so that a later, longer array meets them again.
class FileList {
 public:
  explicit FileList(std::vector<std::string> files)
      : slots_(std::move(files)), size_(slots_.size()) {}

  void Clear() {
    slots_.clear();
    size_ = 0;
  }
  // The slot for element `i` of the array being read (i counts from 0).
  std::string& Element(size_t i) {
    if (i >= slots_.size()) slots_.resize(i + 1);
    if (i >= size_) size_ = i + 1;
    return slots_[i];
  }
  void Finish(size_t count) {
    if (count == 0) {
      Clear();
    } else {
      size_ = count;
    }
  }
  std::vector<std::string> Take() {
    slots_.resize(size_);
    return std::move(slots_);
  }

 private:
  std::vector<std::string> slots_;
  size_t size_;
};

Error StoreList(codec::json::Cursor& cursor, FileList& files) {
  codec::json::Kind kind = cursor.Peek();
  if (kind == codec::json::Kind::kNull) {
    cursor.Read();
    files.Clear();
    return Error();
  }
  if (kind != codec::json::Kind::kArray) {
    return TypeError(codec::json::KindName(cursor.Read().kind), "files", "[]string");
  }
  Error first;
  size_t count = 0;
  cursor.Enter();
  while (cursor.Next()) {
    std::string& slot = files.Element(count++);
    codec::json::Value v = cursor.Read();
    if (v.kind == codec::json::Kind::kString) {
      slot = std::move(v.text);
    } else if (v.kind != codec::json::Kind::kNull && first.ok()) {
      first = TypeError(codec::json::KindName(v.kind), "files", "string");
    }
  }
  files.Finish(count);
  return first;
}

Error Store(const Field& field, codec::json::Cursor& cursor, DatosMail& request, FileList& files) {
  if (field.type == FieldType::kList) return StoreList(cursor, files);
  codec::json::Value v = cursor.Read();
  if (v.kind == codec::json::Kind::kNull) return Error();
  switch (field.type) {
    case FieldType::kText:
      if (v.kind != codec::json::Kind::kString) break;
      request.*field.text = std::move(v.text);
      return Error();
    case FieldType::kInt:
      if (v.kind != codec::json::Kind::kNumber) break;
      if (!ParseInt64(v.text, &(request.*field.integer))) {
        return TypeError("number " + v.text, field.key, "int64");
      }
      return Error();
    case FieldType::kBool:
      if (v.kind != codec::json::Kind::kBool) break;
      request.*field.flag = v.text == "true";
      return Error();
    case FieldType::kList:
      break;
  }
  return TypeError(codec::json::KindName(v.kind), field.key, TypeName(field.type));
}

}  // namespace

Error DecodeDatosMail(std::string_view text, DatosMail& request) {
  if (Error err = codec::json::Validate(text); err.failed()) return err;
  codec::json::Cursor cursor(text);
  codec::json::Kind kind = cursor.Peek();
  if (kind == codec::json::Kind::kNull) return Error();
  if (kind != codec::json::Kind::kObject) {
    return Error::Fail("json: cannot unmarshal " + std::string(codec::json::KindName(kind)) +
                       " into value of type DatosMail");
  }
  Error first;
  FileList files(std::move(request.Files));
  cursor.Enter();
  while (cursor.Next()) {
    std::string key = cursor.Key();
    const Field* field = Lookup(key);
    if (field == nullptr) {
      cursor.Read();  // unknown member: skipped whole
      continue;
    }
    // Later members are still stored after a type error; the first error
    // is what the caller sees.
    Error err = Store(*field, cursor, request, files);
    if (first.ok()) first = err;
  }
  request.Files = files.Take();
  return first;
}

}  // namespace quillrelay::request
