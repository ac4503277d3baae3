#include "tls/openssl_trust.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "os/file.h"
#include "tls/cert_bundle.h"
#include "tls/openssl_symbols.h"

namespace quillrelay::tls {
namespace {

std::atomic<size_t> g_decoded{0};

constexpr char kNotRegularFile[] = "not a regular file";

// Bytes read at a time: the index never holds the file, so that a run's
// memory does not grow with the bundle's size.
constexpr size_t kReadChunk = 16 * 1024;

// A bundle file as one store's lookup knows it.
struct Bundle {
  enum class State {
    kUnread,   // read at the first lookup (the system bundle)
    kIndexed,  // certificates fetched by subject
    kWhole,    // loaded whole into the store by OpenSSL
  };
  std::string path;
  State state = State::kUnread;
  std::shared_ptr<const BundleIndex> index;
};

// What reading a bundle file came to.
enum class Reading {
  kRead,        // to its end
  kStopped,     // `piece` stopped it, or a read failed
  kNotRegular,  // not a regular file: never read, as it may never end
  kFailed,      // could not be opened
};

// Hands the file at `path` to `piece` in pieces, from its start, until
// `piece` returns false or the file ends.
Reading ReadInPieces(const std::string& path,
                     const std::function<bool(std::string_view, uint64_t)>& piece) {
  std::unique_ptr<os::File> file;
  Error open_error;
  switch (os::OpenRegularRead(path, &file, &open_error)) {
    case os::RegularOpen::kOpened:
      break;
    case os::RegularOpen::kNotRegular:
      return Reading::kNotRegular;
    case os::RegularOpen::kFailed:
      return Reading::kFailed;
  }
  std::string buffer(kReadChunk, '\0');
  for (uint64_t position = 0;;) {
    size_t got = 0;
    if (file->Read(buffer.data(), buffer.size(), &got).failed()) return Reading::kStopped;
    if (got == 0) return Reading::kRead;
    if (!piece(std::string_view(buffer.data(), got), position)) return Reading::kStopped;
    position += got;
  }
}

// A bundle file as the index found it: indexed, for OpenSSL to load whole
// (unreadable, or not a plain bundle: OpenSSL decides), or no file to read.
struct IndexedFile {
  Reading reading = Reading::kFailed;
  std::shared_ptr<const BundleIndex> index;  // set when the file was indexed
};

IndexedFile IndexFile(const std::string& path) {
  IndexedFile indexed;
  auto index = std::make_shared<BundleIndex>();
  indexed.reading =
      ReadInPieces(path, [&index](std::string_view bytes, uint64_t) { return index->Feed(bytes); });
  if (indexed.reading == Reading::kRead && index->Finish()) indexed.index = std::move(index);
  return indexed;
}

// The index of the file at `path`, read once per process: the token
// request's contexts and the SMTP connection's share it.
IndexedFile SharedIndex(const std::string& path) {
  struct Indexes {
    std::mutex mutex;
    std::vector<std::pair<std::string, IndexedFile>> by_path;
  };
  static Indexes* const indexes = new Indexes();  // lives as long as the process
  const std::lock_guard<std::mutex> lock(indexes->mutex);
  for (const auto& [indexed_path, indexed] : indexes->by_path) {
    if (indexed_path == path) return indexed;
  }
  indexes->by_path.emplace_back(path, IndexFile(path));
  return indexes->by_path.back().second;
}

// The certificates of `blocks` (in file order), read again from the file.
// A block that no longer holds one certificate (the file changed since it
// was indexed) gives none.
std::vector<std::string> FetchCertificates(const std::string& path,
                                           const std::vector<BundleBlock>& blocks) {
  std::vector<std::string> ders;
  std::string text;
  size_t next = 0;
  (void)ReadInPieces(path, [&](std::string_view bytes, uint64_t position) {
    const uint64_t piece_end = position + bytes.size();
    for (; next < blocks.size(); ++next) {
      const BundleBlock& block = blocks[next];
      const uint64_t from = std::max(block.begin, position);
      const uint64_t to = std::min(block.end, piece_end);
      if (from < to) text.append(bytes.substr(from - position, to - from));
      if (block.end > piece_end) break;
      PemCertificateReader reader([&](std::string_view der, uint64_t begin, uint64_t end) {
        if (begin != 0 || end != text.size()) return false;
        ders.emplace_back(der);
        return true;
      });
      const size_t before = ders.size();
      if (!reader.Feed(text) || !reader.Finish()) ders.resize(before);
      text.clear();
    }
    return next < blocks.size();
  });
  return ders;
}

// The name in canonical form, or false when we cannot put it in one.
bool CanonicalName(const X509_NAME* name, std::string* canonical) {
  std::string der;
  return EncodeDer(Ossl().i2d_X509_NAME, name, &der) && CanonicalNameFromDer(der, canonical);
}

// Decodes the certificates of `blocks` and adds those named `name` to the
// lookup's store: OpenSSL's own comparison has the last word.
void AddCertificates(X509_LOOKUP* lookup, const Bundle& bundle,
                     const std::vector<BundleBlock>& blocks, const X509_NAME* name) {
  const OpenSsl& o = Ossl();
  X509_STORE* store = o.X509_LOOKUP_get_store(lookup);
  for (const std::string& der : FetchCertificates(bundle.path, blocks)) {
    const auto* in = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = o.d2i_X509(nullptr, &in, static_cast<long>(der.size()));
    g_decoded.fetch_add(1, std::memory_order_relaxed);
    if (cert == nullptr) continue;
    if (o.X509_NAME_cmp(o.X509_get_subject_name(cert), name) == 0) {
      (void)o.X509_STORE_add_cert(store, cert);
    }
    o.X509_free(cert);
  }
  o.ERR_clear_error();
}

// The file loaded whole, as OpenSSL's default setup would: a missing,
// unreadable or broken file adds nothing, and no error.
void LoadWhole(X509_LOOKUP* lookup, Bundle* bundle) {
  const OpenSsl& o = Ossl();
  bundle->state = Bundle::State::kWhole;
  (void)o.X509_load_cert_crl_file(lookup, bundle->path.c_str(), X509_FILETYPE_PEM);
  o.ERR_clear_error();
}

// A certificate of that name from the store, into *ret.
int FromStore(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  const OpenSsl& o = Ossl();
  X509_STORE* store = o.X509_LOOKUP_get_store(lookup);
  if (store == nullptr || o.X509_STORE_lock(store) != 1) return 0;
  X509_OBJECT* found =
      o.X509_OBJECT_retrieve_by_subject(o.X509_STORE_get0_objects(store), type, name);
  X509* cert = found != nullptr ? o.X509_OBJECT_get0_X509(found) : nullptr;
  const int ok = cert != nullptr && o.X509_OBJECT_set1_X509(ret, cert) == 1 ? 1 : 0;
  // A lookup hands back the store's certificate without a reference of its
  // own (OpenSSL's directory lookup does the same): the caller takes one.
  // Kept, it would outlive the store.
  if (ok == 1) o.X509_free(cert);
  o.X509_STORE_unlock(store);
  return ok;
}

// Called by verification when the store holds no certificate of `name`.
// Every certificate of that subject goes into the store, so that the
// verifier, which then looks through the store, sees them all.
int GetBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                 X509_OBJECT* ret) {
  const OpenSsl& o = Ossl();
  if (type != X509_LU_X509) return 0;
  auto* bundle = static_cast<Bundle*>(o.X509_LOOKUP_get_method_data(lookup));
  if (bundle == nullptr) return 0;
  if (bundle->state == Bundle::State::kUnread) {
    const IndexedFile indexed = SharedIndex(bundle->path);
    if (indexed.index != nullptr) {
      bundle->index = indexed.index;
      bundle->state = Bundle::State::kIndexed;
    } else if (indexed.reading == Reading::kNotRegular) {
      // Never read, by OpenSSL either: it adds nothing, as a missing file.
      bundle->state = Bundle::State::kWhole;
    } else {
      LoadWhole(lookup, bundle);
    }
  }
  if (bundle->state == Bundle::State::kIndexed) {
    std::string canonical;
    if (!CanonicalName(name, &canonical)) {
      // A name only OpenSSL can compare: it gets every certificate to
      // compare with, as it did before the index.
      LoadWhole(lookup, bundle);
    } else {
      const std::vector<BundleBlock> blocks = bundle->index->Find(canonical);
      if (blocks.empty()) return 0;
      AddCertificates(lookup, *bundle, blocks, name);
    }
  }
  return FromStore(lookup, type, name, ret);
}

// A lookup method that answers by subject with `get` from method data of
// type Data, which the lookup owns and deletes; null when OpenSSL will not
// make it.
template <typename Data>
X509_LOOKUP_METHOD* NewSubjectLookupMethod(const char* name, X509_LOOKUP_get_by_subject_fn get) {
  const OpenSsl& o = Ossl();
  X509_LOOKUP_METHOD* m = o.X509_LOOKUP_meth_new(name);
  auto free_data = [](X509_LOOKUP* lookup) {
    delete static_cast<Data*>(Ossl().X509_LOOKUP_get_method_data(lookup));
  };
  if (m != nullptr && (o.X509_LOOKUP_meth_set_get_by_subject(m, get) != 1 ||
                       o.X509_LOOKUP_meth_set_free(m, free_data) != 1)) {
    return nullptr;
  }
  return m;
}

const X509_LOOKUP_METHOD* BundleMethod() {
  static X509_LOOKUP_METHOD* const method =
      NewSubjectLookupMethod<Bundle>("quillrelay bundle by subject", GetBySubject);
  return method;
}

// Hashed certificate directories (SSL_CERT_DIR may name several, joined by
// ':') as one store's lookup knows them.
struct Directories {
  std::vector<std::string> paths;
};

// A file of a hashed directory holds one certificate or a few; no such
// file comes near this, and a bigger one is not read.
constexpr size_t kMaxDirectoryFile = 1024 * 1024;

// The certificates of the PEM file at `path` added to `store`, as
// OpenSSL's X509_load_cert_file reads them: false when the file cannot be
// read, holds none, or breaks off (the certificates before that stay).
bool LoadDirectoryFile(X509_STORE* store, const std::string& path) {
  std::string text;
  if (ReadInPieces(path, [&text](std::string_view bytes, uint64_t) {
        text.append(bytes);
        return text.size() <= kMaxDirectoryFile;
      }) != Reading::kRead) {
    return false;
  }
  const OpenSsl& o = Ossl();
  BIO* in = o.BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (in == nullptr) return false;
  int count = 0;
  bool ok = false;
  for (;;) {
    X509* cert = o.PEM_read_bio_X509_AUX(in, nullptr, nullptr, const_cast<char*>(""));
    if (cert == nullptr) {
      ok = count > 0 && ERR_GET_REASON(o.ERR_peek_last_error()) == PEM_R_NO_START_LINE;
      break;
    }
    const bool added = o.X509_STORE_add_cert(store, cert) == 1;
    o.X509_free(cert);
    if (!added) break;
    ++count;
  }
  o.BIO_free(in);
  o.ERR_clear_error();
  return ok;
}

// OpenSSL's own directory lookup (by_dir) done again, but each file opened
// by us first and read only when it is a regular file: by_dir opens
// "<hash>.<n>" with fopen, and a named pipe of that name would hold
// verification, and the connection's stage with it, forever.
int GetFromDirectories(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                       X509_OBJECT* ret) {
  const OpenSsl& o = Ossl();
  if (type != X509_LU_X509) return 0;
  auto* directories = static_cast<Directories*>(o.X509_LOOKUP_get_method_data(lookup));
  if (directories == nullptr) return 0;
  int hashed = 0;
  const unsigned long hash = o.X509_NAME_hash_ex(name, nullptr, nullptr, &hashed);
  if (hashed != 1) {
    o.ERR_clear_error();
    return 0;
  }
  X509_STORE* store = o.X509_LOOKUP_get_store(lookup);
  for (const std::string& dir : directories->paths) {
    // "<hash>.0", "<hash>.1", ... until one is missing or unreadable.
    for (int n = 0;; ++n) {
      char file[32];
      std::snprintf(file, sizeof file, "/%08lx.%d", hash, n);
      if (!LoadDirectoryFile(store, dir + file)) break;
    }
    if (FromStore(lookup, type, name, ret) == 1) return 1;
  }
  return 0;
}

const X509_LOOKUP_METHOD* DirectoryMethod() {
  static X509_LOOKUP_METHOD* const method =
      NewSubjectLookupMethod<Directories>("quillrelay hashed directory", GetFromDirectories);
  return method;
}

// Adds the lookup of `bundle` to `store`; false when OpenSSL cannot.
bool AddBundleLookup(X509_STORE* store, std::unique_ptr<Bundle> bundle) {
  const OpenSsl& o = Ossl();
  const X509_LOOKUP_METHOD* method = BundleMethod();
  if (method == nullptr) return false;
  // OpenSSL hands back the store's existing lookup of a method; one store
  // never gets two bundles.
  X509_LOOKUP* lookup = o.X509_STORE_add_lookup(store, const_cast<X509_LOOKUP_METHOD*>(method));
  if (lookup == nullptr || o.X509_LOOKUP_get_method_data(lookup) != nullptr) return false;
  return o.X509_LOOKUP_set_method_data(lookup, bundle.release()) == 1;
}

}  // namespace

Error TrustDirectory(SSL_CTX* ctx, const std::string& dir) {
  const OpenSsl& o = Ossl();
  const X509_LOOKUP_METHOD* method = DirectoryMethod();
  X509_LOOKUP* lookup = method == nullptr
                            ? nullptr
                            : o.X509_STORE_add_lookup(o.SSL_CTX_get_cert_store(ctx),
                                                      const_cast<X509_LOOKUP_METHOD*>(method));
  if (lookup == nullptr) return Error::Fail(OpenSslReason("failed"));
  auto* directories = static_cast<Directories*>(o.X509_LOOKUP_get_method_data(lookup));
  if (directories == nullptr) {
    auto made = std::make_unique<Directories>();
    if (o.X509_LOOKUP_set_method_data(lookup, made.get()) != 1) {
      return Error::Fail(OpenSslReason("failed"));
    }
    directories = made.release();
  }
  // As X509_LOOKUP_add_dir takes them: ':' between directories, empty
  // entries and repeats skipped.
  for (size_t from = 0; from <= dir.size();) {
    size_t to = dir.find(':', from);
    if (to == std::string::npos) to = dir.size();
    std::string one = dir.substr(from, to - from);
    if (!one.empty() && std::find(directories->paths.begin(), directories->paths.end(), one) ==
                            directories->paths.end()) {
      directories->paths.push_back(std::move(one));
    }
    from = to + 1;
  }
  return Error();
}

Error UseSystemTrust(SSL_CTX* ctx) {
  const OpenSsl& o = Ossl();
  return UseDirectoryThenBundle(ctx, o.X509_get_default_cert_dir(), o.X509_get_default_cert_file());
}

Error UseDirectoryThenBundle(SSL_CTX* ctx, const std::string& dir, const std::string& bundle_path) {
  const OpenSsl& o = Ossl();
  X509_STORE* store = o.SSL_CTX_get_cert_store(ctx);
  if (Error err = TrustDirectory(ctx, dir); err.failed()) {
    return Error::Fail("tls: loading the system trust store: " + err.text());
  }
  // The bundle, read only when the hashed directory lacks a certificate
  // that verification asks for. On systems whose directory is hashed
  // (Debian's /etc/ssl/certs) that never happens for a trusted chain;
  // elsewhere (a bundle-only store) the bundle serves, as OpenSSL's default
  // setup would have it.
  auto bundle = std::make_unique<Bundle>();
  bundle->path = bundle_path;
  if (!AddBundleLookup(store, std::move(bundle))) {
    return Error::Fail("tls: loading the system trust store: " + OpenSslReason("failed"));
  }
  return Error();
}

Error TrustBundleFile(SSL_CTX* ctx, const std::string& path) {
  const OpenSsl& o = Ossl();
  const IndexedFile indexed = SharedIndex(path);
  if (indexed.reading == Reading::kNotRegular) return Error::Fail(kNotRegularFile);
  if (indexed.index != nullptr) {
    auto bundle = std::make_unique<Bundle>();
    bundle->path = path;
    bundle->index = indexed.index;
    bundle->state = Bundle::State::kIndexed;
    if (AddBundleLookup(o.SSL_CTX_get_cert_store(ctx), std::move(bundle))) return Error();
    return Error::Fail(OpenSslReason("failed"));
  }
  // Not a file we vouch for reading as OpenSSL does: it reads it whole, and
  // refuses it, as before.
  if (o.SSL_CTX_load_verify_locations(ctx, path.c_str(), nullptr) == 1) return Error();
  return Error::Fail(OpenSslReason("failed"));
}

Error TrustBundleThenDirectory(SSL_CTX* ctx, const std::string& path, const std::string& dir,
                               TrustSource* failed) {
  // A store asks its lookups in the order they were added, and the first
  // that has a certificate of the subject wins.
  *failed = TrustSource::kBundle;
  if (Error err = TrustBundleFile(ctx, path); err.failed()) return err;
  if (dir.empty()) return Error();
  *failed = TrustSource::kDirectory;
  return TrustDirectory(ctx, dir);
}

size_t BundleCertificatesDecoded() { return g_decoded.load(std::memory_order_relaxed); }

}  // namespace quillrelay::tls
