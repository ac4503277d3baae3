/*
 * Tests the Schannel client's decision logic with no Schannel underneath: table tests cover
 * JudgeChain, certificate name extraction, HandshakeInputUsed, ChainRetrievalFor and
 * BuildChainWithin, and stream tests drive StartTlsClient over a FakeConn and a ScriptedEngine.
 * The fake connection and engine keep their state in shared WireState and EngineState objects, and
 * the fixture holds those too. Tests can therefore read writes, handshake inputs and counters
 * after the connection has been handed to the client or destroyed. Each stream test queues engine
 * steps and incoming chunks before Start; the engine answers each call from the front of its step
 * queue, and the wire answers each read from the front of its chunk queue.
 */
#include "tls/tls_schannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os/system_error.h"
#include "os/thread.h"
#include "os/win32_windows.h"
// After windows.h, whose types it uses.
#include <wincrypt.h>

namespace quillrelay::tls {
namespace {

// Each case is one chain with possibly several faults set at once; the expected reason names the
// fault the table requires to win, and before_name places it on one side of the server name check.
TEST(JudgeChainTest, Table) {
  // Named booleans so the last column of each case reads as a side of the name check rather than a
  // bare true or false.
  constexpr bool kBefore = true, kAfter = false;
  struct Case {
    const char* name;
    unsigned long chain_status;
    std::vector<ChainElementTrust> elements;  // server's certificate first
    const char* reason;                       // "" for a good chain
    // Compared only when reason is non-empty, so the kAfter given for good chains is filler.
    bool before_name;
  };
  // `expired` and `early` carry the same status bit; only not_yet_valid tells "certificate has
  // expired" from "certificate is not yet valid".
  const ChainElementTrust ok{0, false};
  const ChainElementTrust expired{CERT_TRUST_IS_NOT_TIME_VALID, false};
  const ChainElementTrust early{CERT_TRUST_IS_NOT_TIME_VALID, true};
  const ChainElementTrust bad_signature{CERT_TRUST_IS_NOT_SIGNATURE_VALID, false};
  // Cases run from good chains, through faults placed before the name check, to faults placed
  // after it. The multi-fault cases fix precedence. For example, untrusted root plus expiry yields
  // the untrusted-root reason with before_name true, because trust faults sort before the name
  // check and validity sorts after it.
  const Case cases[] = {
      {"good chain", 0, {ok, ok, ok}, "", kAfter},
      {"revocation not checked is no fault",
       CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION,
       {{CERT_TRUST_REVOCATION_STATUS_UNKNOWN, false}, ok},
       "",
       kAfter},
      {"nested validity is no rule", CERT_TRUST_IS_NOT_TIME_NESTED, {ok, ok}, "", kAfter},

      {"issuer missing",
       CERT_TRUST_IS_PARTIAL_CHAIN,
       {ok},
       "unable to get local issuer certificate",
       kBefore},
      {"issuer missing, root bit too",
       CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT,
       {ok},
       "unable to get local issuer certificate",
       kBefore},
      {"cyclic chain",
       CERT_TRUST_IS_CYCLIC,
       {ok, ok},
       "unable to get local issuer certificate",
       kBefore},
      {"self-signed server certificate",
       CERT_TRUST_IS_UNTRUSTED_ROOT,
       {{CERT_TRUST_IS_UNTRUSTED_ROOT, false}},
       "self-signed certificate",
       kBefore},
      {"unknown root sent along",
       CERT_TRUST_IS_UNTRUSTED_ROOT,
       {ok, {CERT_TRUST_IS_UNTRUSTED_ROOT, false}},
       "self-signed certificate in certificate chain",
       kBefore},
      {"unknown root told by an element only",
       0,
       {ok, ok, {CERT_TRUST_IS_UNTRUSTED_ROOT, false}},
       "self-signed certificate in certificate chain",
       kBefore},
      {"untrusted before expired",
       CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_NOT_TIME_VALID,
       {expired, ok},
       "self-signed certificate in certificate chain",
       kBefore},
      {"distrusted certificate",
       CERT_TRUST_IS_EXPLICIT_DISTRUST,
       {ok, ok},
       "certificate rejected",
       kBefore},

      {"client-only purpose",
       CERT_TRUST_IS_NOT_VALID_FOR_USAGE,
       {{CERT_TRUST_IS_NOT_VALID_FOR_USAGE, false}, ok},
       "unsuitable certificate purpose",
       kBefore},
      {"purpose limited by a trust list",
       CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE,
       {ok, ok},
       "unsuitable certificate purpose",
       kBefore},
      {"purpose before expiry",
       CERT_TRUST_IS_NOT_VALID_FOR_USAGE | CERT_TRUST_IS_NOT_TIME_VALID,
       {{CERT_TRUST_IS_NOT_VALID_FOR_USAGE | CERT_TRUST_IS_NOT_TIME_VALID, false}, ok},
       "unsuitable certificate purpose",
       kBefore},
      {"issuer is no CA",
       CERT_TRUST_INVALID_BASIC_CONSTRAINTS,
       {ok, {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, false}, ok},
       "invalid CA certificate",
       kBefore},
      {"server's purpose before an issuer that is no CA",
       CERT_TRUST_INVALID_BASIC_CONSTRAINTS | CERT_TRUST_IS_NOT_VALID_FOR_USAGE,
       {{CERT_TRUST_IS_NOT_VALID_FOR_USAGE, false},
        {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, false},
        ok},
       "unsuitable certificate purpose",
       kBefore},
      {"issuer that is no CA before its own purpose",
       CERT_TRUST_INVALID_BASIC_CONSTRAINTS | CERT_TRUST_IS_NOT_VALID_FOR_USAGE,
       {ok, {CERT_TRUST_INVALID_BASIC_CONSTRAINTS | CERT_TRUST_IS_NOT_VALID_FOR_USAGE, false}, ok},
       "invalid CA certificate",
       kBefore},
      {"distrust before purpose",
       CERT_TRUST_IS_EXPLICIT_DISTRUST | CERT_TRUST_IS_NOT_VALID_FOR_USAGE,
       {{CERT_TRUST_IS_NOT_VALID_FOR_USAGE, false}, ok},
       "certificate rejected",
       kBefore},
      {"missing issuer before purpose",
       CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_NOT_VALID_FOR_USAGE,
       {{CERT_TRUST_IS_NOT_VALID_FOR_USAGE, false}},
       "unable to get local issuer certificate",
       kBefore},
      {"unknown root before purpose",
       CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_NOT_VALID_FOR_USAGE,
       {{CERT_TRUST_IS_NOT_VALID_FOR_USAGE, false}, ok},
       "self-signed certificate in certificate chain",
       kBefore},
      {"purpose before weak and bad signatures",
       CERT_TRUST_IS_NOT_VALID_FOR_USAGE | CERT_TRUST_HAS_WEAK_SIGNATURE |
           CERT_TRUST_IS_NOT_SIGNATURE_VALID,
       {{CERT_TRUST_IS_NOT_VALID_FOR_USAGE | CERT_TRUST_IS_NOT_SIGNATURE_VALID, false}, ok},
       "unsuitable certificate purpose",
       kBefore},
      {"weak before bad signature",
       CERT_TRUST_HAS_WEAK_SIGNATURE | CERT_TRUST_IS_NOT_SIGNATURE_VALID,
       {bad_signature, ok},
       "CA signature digest algorithm too weak",
       kBefore},
      {"unknown critical extension",
       CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT,
       {ok, ok},
       "unhandled critical extension",
       kBefore},
      {"broken extension",
       CERT_TRUST_INVALID_EXTENSION,
       {ok, ok},
       "invalid or inconsistent certificate extension",
       kBefore},
      {"weak signature",
       CERT_TRUST_HAS_WEAK_SIGNATURE,
       {ok, ok},
       "CA signature digest algorithm too weak",
       kBefore},

      {"expired", CERT_TRUST_IS_NOT_TIME_VALID, {expired, ok}, "certificate has expired", kAfter},
      {"not yet valid",
       CERT_TRUST_IS_NOT_TIME_VALID,
       {early, ok},
       "certificate is not yet valid",
       kAfter},
      {"expired root reported before an early server certificate",
       CERT_TRUST_IS_NOT_TIME_VALID,
       {early, ok, expired},
       "certificate has expired",
       kAfter},
      {"early intermediate reported before an expired server certificate",
       CERT_TRUST_IS_NOT_TIME_VALID,
       {expired, early, ok},
       "certificate is not yet valid",
       kAfter},
      {"expiry told by the chain only",
       CERT_TRUST_IS_NOT_TIME_VALID,
       {ok, ok},
       "certificate has expired",
       kAfter},
      {"bad signature",
       CERT_TRUST_IS_NOT_SIGNATURE_VALID,
       {bad_signature, ok},
       "certificate signature failure",
       kAfter},
      {"signature before validity of one certificate",
       CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_NOT_TIME_VALID,
       {{CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_NOT_TIME_VALID, false}, ok},
       "certificate signature failure",
       kAfter},
      {"bad intermediate signature before an expired server certificate",
       CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_NOT_TIME_VALID,
       {expired, bad_signature, ok},
       "certificate signature failure",
       kAfter},
      {"revoked",
       CERT_TRUST_IS_REVOKED,
       {{CERT_TRUST_IS_REVOKED, false}, ok},
       "certificate revoked",
       kAfter},
      {"revoked before expired",
       CERT_TRUST_IS_REVOKED | CERT_TRUST_IS_NOT_TIME_VALID,
       {{CERT_TRUST_IS_REVOKED | CERT_TRUST_IS_NOT_TIME_VALID, false}, ok},
       "certificate revoked",
       kAfter},
      {"excluded name",
       CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT,
       {ok, ok},
       "excluded subtree violation",
       kAfter},
      {"name not permitted",
       CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT,
       {ok, ok},
       "permitted subtree violation",
       kAfter},
      {"unsupported name constraint",
       CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT,
       {ok, ok},
       "unsupported name constraint type",
       kAfter},
      {"undefined name constraint",
       CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT,
       {ok, ok},
       "unsupported name constraint type",
       kAfter},
      {"broken name constraints",
       CERT_TRUST_INVALID_NAME_CONSTRAINTS,
       {ok, ok},
       "unsupported or invalid name constraint syntax",
       kAfter},
      {"expired before name constraints",
       CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT | CERT_TRUST_IS_NOT_TIME_VALID,
       {expired, ok},
       "certificate has expired",
       kAfter},
      {"broken policy constraints",
       CERT_TRUST_INVALID_POLICY_CONSTRAINTS,
       {ok, ok},
       "invalid or inconsistent certificate policy extension",
       kAfter},
      {"no issuance policy",
       CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY,
       {ok, ok},
       "no explicit policy",
       kAfter},
      {"a fault without a name",
       0x80000000ul,
       {ok, ok},
       "unspecified certificate verification error",
       kAfter},
  };
  // SCOPED_TRACE tags every failure in the loop with the case's name, so one failing row is
  // identifiable in the table.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChainVerdict verdict = JudgeChain(c.chain_status, c.elements);
    EXPECT_EQ(verdict.reason, c.reason);
    // A good chain's before_name is left unspecified, so it is checked only when a fault is
    // expected.
    if (*c.reason != '\0') {
      EXPECT_EQ(verdict.before_name, c.before_name);
    }
  }
}

// Certificates made for this test (self-signed, P-256), Base64 DER.
// With DNS, e-mail and IP entries, and a common name that must not count.
constexpr char kWithAltNames[] =
    "MIIBgTCCASagAwIBAgIBBzAKBggqhkjOPQQDAjAVMRMwEQYDVQQDDApOYW1lcyBUZXN0MB4XDTI0"
    "MDEwMTAwMDAwMFoXDTMzMTIyOTAwMDAwMFowHjEcMBoGA1UEAwwTaWdub3JlZC5leGFtcGxlLm9y"
    "ZzBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABFSUa1j/NW9Wv213kzJl/PuYMYunckvNJdRAEuxU"
    "uKG/ZqY+fyANrycxWPyVmtPGVKIH61OzRO9Ue3L7R3mjMDyjXjBcMFoGA1UdEQRTMFGCEG1haWwu"
    "ZXhhbXBsZS5jb22BFnBvc3RtYXN0ZXJAZXhhbXBsZS5jb22CDSouZXhhbXBsZS5uZXSHBH8AAAGH"
    "EAAAAAAAAAAAAAAAAAAAAAEwCgYIKoZIzj0EAwIDSQAwRgIhAKVBO0y7btx+8MHcmEZ1zUqIEa9f"
    "WVJG5lCz8vJhMi73AiEAli04ae9CxXg5CyjGkd+UHKdoLuUCcw1MpOXu0DlodOg=";
// No subjectAltName; two common names.
constexpr char kCommonNamesOnly[] =
    "MIIBOjCB4aADAgECAgEHMAoGCCqGSM49BAMCMBUxEzARBgNVBAMMCk5hbWVzIFRlc3QwHhcNMjQw"
    "MTAxMDAwMDAwWhcNMzMxMjI5MDAwMDAwWjA5MRowGAYDVQQDDBFmaXJzdC5leGFtcGxlLmNvbTEb"
    "MBkGA1UEAwwSc2Vjb25kLmV4YW1wbGUuY29tMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEVJRr"
    "WP81b1a/bXeTMmX8+5gxi6dyS80l1EAS7FS4ob9mpj5/IA2vJzFY/JWa08ZUogfrU7NE71R7cvtH"
    "eaMwPDAKBggqhkjOPQQDAgNIADBFAiEA6O9Xu4MwYL7JRuogrkVOOaNUIFpx9kyd/KEGM2QCnkUC"
    "IE29HI5e62IMfJSfj+LDjnDzIFYj+n0KxJ1hb9IqFuW6";
// An IP entry only, and CN=localhost.
constexpr char kAddressOnly[] =
    "MIIBKjCB0aADAgECAgEHMAoGCCqGSM49BAMCMBUxEzARBgNVBAMMCk5hbWVzIFRlc3QwHhcNMjQw"
    "MTAxMDAwMDAwWhcNMzMxMjI5MDAwMDAwWjAUMRIwEAYDVQQDDAlsb2NhbGhvc3QwWTATBgcqhkjO"
    "PQIBBggqhkjOPQMBBwNCAARUlGtY/zVvVr9td5MyZfz7mDGLp3JLzSXUQBLsVLihv2amPn8gDa8n"
    "MVj8lZrTxlSiB+tTs0TvVHty+0d5ozA8oxMwETAPBgNVHREECDAGhwR/AAABMAoGCCqGSM49BAMC"
    "A0gAMEUCIQC9KsxLZnN3nJ288agb2KJQqmADyy2zKf/TCyTLCB12sQIgPq0x5S0AW5SNXu3qQYNo"
    "dCWjEGWMOrbdhhsqveA34RY=";
// The DNS entry "localhost\0.evil.test".
constexpr char kNulInName[] =
    "MIIBMjCB2aADAgECAgEHMAoGCCqGSM49BAMCMBUxEzARBgNVBAMMCk5hbWVzIFRlc3QwHhcNMjQw"
    "MTAxMDAwMDAwWhcNMzMxMjI5MDAwMDAwWjAMMQowCAYDVQQDDAF4MFkwEwYHKoZIzj0CAQYIKoZI"
    "zj0DAQcDQgAEVJRrWP81b1a/bXeTMmX8+5gxi6dyS80l1EAS7FS4ob9mpj5/IA2vJzFY/JWa08ZU"
    "ogfrU7NE71R7cvtHeaMwPKMjMCEwHwYDVR0RBBgwFoIUbG9jYWxob3N0AC5ldmlsLnRlc3QwCgYI"
    "KoZIzj0EAwIDSAAwRQIgCzmRjM4G/+c1Prrv5YWGYLr+9RN78u1YWpxMQBlyeVgCIQD6o4HAXpai"
    "+pV2Ta5RVf8Vv8ZnbRSUEIbXeLWAVWviGg==";

// Uses the usual two-call pattern: the first call, with a null buffer, reports the size needed,
// and the second fills the buffer. An empty result means decoding failed, and callers assert
// against it.
std::string FromBase64(const char* text) {
  DWORD size = 0;
  // A string length of 0 tells CryptStringToBinaryA that the text is NUL-terminated.
  if (!::CryptStringToBinaryA(text, 0, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr)) {
    return "";
  }
  std::string der(size, '\0');
  if (!::CryptStringToBinaryA(text, 0, CRYPT_STRING_BASE64, reinterpret_cast<BYTE*>(der.data()),
                              &size, nullptr, nullptr)) {
    return "";
  }
  // The second call sets size to the bytes it wrote, which may be fewer than the first call
  // reported.
  der.resize(size);
  return der;
}

// Expects DNS names and IP addresses taken from subjectAltName. Common names are left unread when
// DNS entries exist, but still read beside an IP-only alt name.
TEST(CertificateNamesFromDerTest, Table) {
  struct Case {
    const char* name;
    const char* base64;
    std::vector<std::string> dns_names;
    std::vector<std::string> ip_addresses;
    std::vector<std::string> common_names;
  };
  // IP entries come back as raw address bytes, 4 for IPv4. The explicit length keeps the embedded
  // zero bytes, which the C-string constructor would stop at.
  const std::string loopback4("\x7f\0\0\x01", 4);
  // Fifteen zero bytes then 0x01 make the 16-byte IPv6 loopback address.
  const std::string loopback6 = std::string(15, '\0') + "\x01";
  const Case cases[] = {
      {"DNS and IP entries, CN unread",
       kWithAltNames,
       {"mail.example.com", "*.example.net"},
       {loopback4, loopback6},
       {}},
      {"common names without alt names",
       kCommonNamesOnly,
       {},
       {},
       {"first.example.com", "second.example.com"}},
      {"common name beside an IP entry", kAddressOnly, {}, {loopback4}, {"localhost"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string der = FromBase64(c.base64);
    // ASSERT stops the case at once if decoding fails, so an empty string is never handed to the
    // parser.
    ASSERT_FALSE(der.empty());
    CertificateNames names;
    ASSERT_TRUE(CertificateNamesFromDer(der, &names));
    EXPECT_EQ(names.dns_names, c.dns_names);
    EXPECT_EQ(names.ip_addresses, c.ip_addresses);
    EXPECT_EQ(names.common_names, c.common_names);
  }
}

TEST(CertificateNamesFromDerTest, NulInADnsEntryNeverCutsItShort) {
  // Either the decoder refuses the entry (Wine does) or it comes through
  // whole; "localhost" alone would let the certificate pass for it.
  CertificateNames names;
  // If the decoder refuses the certificate, names stays default, and the match below must still
  // fail.
  if (CertificateNamesFromDer(FromBase64(kNulInName), &names)) {
    // The length of 20 keeps the NUL and the text after it inside the expected string.
    EXPECT_EQ(names.dns_names,
              (std::vector<std::string>{std::string("localhost\0.evil.test", 20)}));
  }
  EXPECT_FALSE(CertificateMatchesName(names, "localhost"));
}

// Rejects both arbitrary bytes and empty input, each with a false return.
TEST(CertificateNamesFromDerTest, NotACertificate) {
  CertificateNames names;
  EXPECT_FALSE(CertificateNamesFromDer("not DER", &names));
  EXPECT_FALSE(CertificateNamesFromDer("", &names));
}

// The connection below, scripted: each Read returns (up to the caller's
// size) the front chunk, then the end of the stream or `read_error`.
struct WireState {
  // Queued chunks; one Read never spans two chunks, so the chunk boundaries here act as the
  // boundaries between reads.
  std::deque<std::string> incoming;
  // Returned once incoming is empty; the default Error() makes that a clean end of stream with
  // zero bytes.
  Error read_error;
  // When failed, every Write returns it and records nothing.
  Error write_error;
  // One entry per Write call, so tests can count how many writes a message or batch took.
  std::vector<std::string> writes;
  // Running total of bytes handed out, used to check how far the client reads before giving up.
  size_t bytes_read = 0;
  net::Deadline deadline = net::kNoDeadline;
  // Counts Close calls, so tests can check the plain connection is closed exactly once.
  int closes = 0;
};

// The net::Conn the client runs on. All its state sits in the shared WireState, so tests can
// inspect it after the client owns or drops the FakeConn.
class FakeConn : public net::Conn {
 public:
  explicit FakeConn(std::shared_ptr<WireState> state) : state_(std::move(state)) {}
  // Copies at most min(size, front chunk) bytes. A partly read chunk keeps its tail at the front,
  // and the next Read starts there.
  Error Read(char* buffer, size_t size, size_t* got) override {
    *got = 0;
    // got stays 0 here; with read_error unset, this is how end of stream looks to the client.
    if (state_->incoming.empty()) return state_->read_error;
    std::string& front = state_->incoming.front();
    const size_t n = std::min(size, front.size());
    front.copy(buffer, n);
    front.erase(0, n);
    if (front.empty()) state_->incoming.pop_front();
    *got = n;
    state_->bytes_read += n;
    return Error();
  }
  Error Write(std::string_view data) override {
    if (state_->write_error.failed()) return state_->write_error;
    state_->writes.emplace_back(data);
    return Error();
  }
  Error SetDeadline(net::Deadline deadline) override {
    state_->deadline = deadline;
    return Error();
  }
  net::Deadline deadline() const override { return state_->deadline; }
  // Only counts; reads and writes keep working after it, because the tests check closing through
  // the counter alone.
  void Close() override { ++state_->closes; }

 private:
  std::shared_ptr<WireState> state_;
};

// One scripted InitializeSecurityContext result: returned once the input
// holds `need` bytes (SEC_E_INCOMPLETE_MESSAGE until then), using them,
// or only `used` of them when that is set.
constexpr size_t kUsesWhatItNeeds = ~size_t{0};
// One scripted InitializeSecurityContext outcome, taken from the front of EngineState::steps.
struct Step {
  long status;
  // Bytes the input must hold before this step fires. 0 fires on any input, including the empty
  // input of the first call.
  size_t need;
  std::string output;
  // kUsesWhatItNeeds makes consumed equal need. Setting an explicit value, such as 0, models
  // Schannel leaving part or all of the input untaken.
  size_t used = kUsesWhatItNeeds;
};

// A TLS record header: type, version 3.3, 16-bit length.
std::string Header(char type, size_t length) {
  // The length is split big-endian: 0x4801 gives the bytes 0x48 and 0x01. Lengths of 65536 or more
  // would be truncated, and the tests use none.
  return std::string{type, '\x03', '\x03', static_cast<char>(length >> 8),
                     static_cast<char>(length & 0xff)};
}

// A record of the toy layer that stands in for Schannel's: TLS framing
// around a plaintext payload. By type: 'D' application data, 'C' the
// peer's close_notify, 'T' a post-handshake message (a TLS 1.3 session
// ticket) whose remainder goes to the handshake, 'S' one left whole for
// the handshake to take, 'L' one that never completes, 'B' one that fails
// to decrypt.
std::string Record(char type, const std::string& payload) {
  // For example, Record('D', "250 ok\r\n") is the header 'D', 3, 3, 0, 8 followed by the eight
  // payload bytes.
  return Header(type, payload.size()) + payload;
}

// A handshake flight of `size` bytes in one record.
std::string Flight(size_t size, char fill) {
  // size includes the 5-byte header of type 0x16 (handshake), so Flight(10, 'S') is a header
  // saying 5 plus five 'S' bytes; size must be at least 5.
  return Header('\x16', size - 5) + std::string(size - 5, fill);
}

// 10 bytes in all, which the second scripted step needs whole.
const std::string kServerHello = Flight(10, 'S');  // up to ServerHelloDone
// 6 bytes: a header and one 'F'.
const std::string kServerFinished = Flight(6, 'F');

// Shared between ScriptedEngine and the fixture: the script the engine follows, and the record of
// what the client asked of it.
struct EngineState {
  std::deque<Step> steps;
  // Every input passed to Handshake, including inputs that only got SEC_E_INCOMPLETE_MESSAGE, so
  // tests can trace each retry.
  std::vector<std::string> handshake_inputs;
  int established = 0;
  int verified = 0;
  // One entry per VerifyPeer call: the deadline the client passed.
  std::vector<net::Deadline> verify_deadlines;
  Error verify_error;
  Error established_error;
  // Small by default, so writes split into several records unless a test raises it.
  size_t max_message = 16;
  // Plaintext of each Encrypt call in order, one entry per record.
  std::vector<std::string> encrypted;
  long encrypt_status = SEC_E_OK;
  long shutdown_status = SEC_E_OK;
  // Counts Shutdown calls, to check close_notify is produced at most once.
  int shutdowns = 0;
};

// Encrypt wraps text in "<...>"; Shutdown gives "close_notify".
class ScriptedEngine : public TlsEngine {
 public:
  explicit ScriptedEngine(std::shared_ptr<EngineState> state) : state_(std::move(state)) {}

  // Records the input before anything else, so calls that fail or come up short still appear in
  // handshake_inputs.
  long Handshake(std::string_view input, size_t* consumed, std::string* output) override {
    *consumed = 0;
    output->clear();
    state_->handshake_inputs.emplace_back(input);
    // An unscripted extra call fails with a status instead of reading past the script.
    if (state_->steps.empty()) return SEC_E_INTERNAL_ERROR;
    const Step& step = state_->steps.front();
    // A short input leaves the step queued; the client must read more and call again with the
    // larger input.
    if (input.size() < step.need) return SEC_E_INCOMPLETE_MESSAGE;
    // Copied before pop_front, which would leave the `step` reference dangling.
    const Step taken = step;
    state_->steps.pop_front();
    *consumed = taken.used == kUsesWhatItNeeds ? taken.need : taken.used;
    *output = taken.output;
    return taken.status;
  }
  Error Established() override {
    ++state_->established;
    return state_->established_error;
  }
  size_t MaxMessage() const override { return state_->max_message; }
  // A toy decryption keyed on the first byte of the record header. Lengths come from bytes 3 and
  // 4, as in Header.
  long Decrypt(char* data, size_t size, std::string* plain, size_t* consumed) override {
    *consumed = 0;
    plain->clear();
    // Fewer than 5 bytes cannot hold a header. 'L' is incomplete whatever its length says, which
    // lets a test check the client's own cap.
    if (size < 5 || data[0] == 'L') return SEC_E_INCOMPLETE_MESSAGE;
    const size_t length =
        static_cast<unsigned char>(data[3]) << 8 | static_cast<unsigned char>(data[4]);
    // The whole record must be present: a header saying 8 needs 13 bytes.
    if (size < 5 + length) return SEC_E_INCOMPLETE_MESSAGE;
    switch (data[0]) {
      case 'D':
        plain->assign(data + 5, length);
        *consumed = 5 + length;
        return SEC_E_OK;
      // The peer's close_notify: the record is used and the context reports it has ended.
      case 'C':
        *consumed = 5 + length;
        return SEC_I_CONTEXT_EXPIRED;
      // Uses the record, so whatever follows it goes to Handshake as the renegotiation input.
      case 'T':
        *consumed = 5 + length;
        return SEC_I_RENEGOTIATE;
      // Uses nothing, so Handshake receives the record itself, header included.
      case 'S':
        return SEC_I_RENEGOTIATE;
      // 'B' and every other unknown type fail to decrypt.
      default:
        return SEC_E_DECRYPT_FAILURE;
    }
  }
  long Encrypt(std::string_view plain, std::string* records) override {
    // A failing status leaves records and encrypted untouched.
    if (state_->encrypt_status != SEC_E_OK) return state_->encrypt_status;
    state_->encrypted.emplace_back(plain);
    *records += "<" + std::string(plain) + ">";
    return SEC_E_OK;
  }
  // Fills output even when the status fails; the close tests expect the client to send nothing
  // then.
  long Shutdown(std::string* output) override {
    ++state_->shutdowns;
    *output = "close_notify";
    return state_->shutdown_status;
  }
  // Checks that the client passes the name it was started with, and records the deadline for the
  // deadline test.
  Error VerifyPeer(const std::string& server_name, net::Deadline deadline) override {
    ++state_->verified;
    state_->verify_deadlines.push_back(deadline);
    EXPECT_EQ(server_name, "mail.example.com");
    return state_->verify_error;
  }

 private:
  std::shared_ptr<EngineState> state_;
};

// The text a status maps to; the tests expect the client's errors to embed exactly this text after
// their prefix.
std::string Text(long status) { return os::SystemErrorText(static_cast<int>(status)); }

// Holds the shared states and the client connection. The fixture keeps its own pointers, so it can
// read the state whatever the client has done with the fakes.
class TlsStreamTest : public ::testing::Test {
 protected:
  // The usual handshake: ClientHello out, the server's first flight in,
  // the client's Finished out, the server's Finished in.
  void ScriptHandshake() {
    // The first step fires on empty input and sends "hello". The second needs all of kServerHello
    // and sends "finished". The third needs all of kServerFinished and ends with SEC_E_OK.
    engine_->steps = {{SEC_I_CONTINUE_NEEDED, 0, "hello"},
                      {SEC_I_CONTINUE_NEEDED, kServerHello.size(), "finished"},
                      {SEC_E_OK, kServerFinished.size(), ""}};
    // One chunk per server flight, so each handshake step is matched by one read.
    wire_->incoming = {kServerHello, kServerFinished};
  }

  // A fresh connection and engine, for each case of a table.
  void Reset() {
    // Dropped first, so a previous connection closes against its own old WireState; the counters
    // of the fresh state start from zero.
    conn_.reset();
    wire_ = std::make_shared<WireState>();
    engine_ = std::make_shared<EngineState>();
  }

  // Hands the client fresh fakes over the current shared states; on success the encrypted
  // connection lands in conn_.
  Error Start() {
    return StartTlsClient(std::make_unique<FakeConn>(wire_),
                          std::make_unique<ScriptedEngine>(engine_), "mail.example.com", &conn_);
  }

  // Reads until the end of the stream or a failure, `chunk` bytes at a
  // time; the text read so far in *text.
  Error ReadAll(std::string* text, size_t chunk = 64) {
    // The cap turns a stream that never ends into the "no end of stream" failure instead of a
    // hang.
    for (int i = 0; i < 1000; ++i) {
      std::string buffer(chunk, '\0');
      size_t got = 0;
      if (Error err = conn_->Read(buffer.data(), buffer.size(), &got); err.failed()) return err;
      // Zero bytes with no error means end of stream, and the text so far is complete.
      if (got == 0) return Error();
      text->append(buffer, 0, got);
    }
    return Error::Fail("no end of stream");
  }

  // One Read with a large buffer.
  std::string ReadOnce() {
    // 256 bytes is larger than any record these tests send, so one call returns a whole record's
    // plaintext.
    std::string buffer(256, '\0');
    size_t got = 0;
    Error err = conn_->Read(buffer.data(), buffer.size(), &got);
    EXPECT_TRUE(err.ok()) << err.text();
    return buffer.substr(0, got);
  }

  std::shared_ptr<WireState> wire_ = std::make_shared<WireState>();
  std::shared_ptr<EngineState> engine_ = std::make_shared<EngineState>();
  std::unique_ptr<net::Conn> conn_;
};

// Traces the inputs. The second call gets kServerHello whole. The third gets only 2 bytes of the
// 6-byte Finished, comes back incomplete, and makes the client read again. The fourth gets
// Finished with the greeting behind it; the step uses 6 bytes, and the greeting must be kept as
// the first record for Read.
TEST_F(TlsStreamTest, HandshakeSendsEachTokenAndKeepsWhatFollows) {
  ScriptHandshake();
  // The server's Finished arrives in two pieces, with application data
  // right behind it in the second.
  const std::string greeting = Record('D', "220 ready\r\n");
  wire_->incoming = {kServerHello, kServerFinished.substr(0, 2),
                     kServerFinished.substr(2) + greeting};
  ASSERT_TRUE(Start().ok());
  // Each token goes out as its own write; the SEC_E_OK step's output is empty.
  EXPECT_EQ(wire_->writes, (std::vector<std::string>{"hello", "finished"}));
  EXPECT_EQ(engine_->handshake_inputs,
            (std::vector<std::string>{"", kServerHello, kServerFinished.substr(0, 2),
                                      kServerFinished + greeting}));
  EXPECT_EQ(engine_->established, 1);
  EXPECT_EQ(engine_->verified, 1);
  std::string text;
  ASSERT_TRUE(ReadAll(&text).ok());
  EXPECT_EQ(text, "220 ready\r\n");
}

// Every handshake failure must leave conn_ empty, close the plain connection exactly once and
// never call Shutdown. The `writes` column also shows which tokens, alerts included, went out
// before the failure.
TEST_F(TlsStreamTest, HandshakeFailures) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::deque<std::string> incoming;
    Error read_error;
    Error verify_error;
    std::string error;
    std::vector<std::string> writes;
  };
  const Error timeout = Error::Fail("read tcp 127.0.0.1:5000->127.0.0.1:25: i/o timeout");
  const Step hello{SEC_I_CONTINUE_NEEDED, 0, "hello"};
  // Its `need` of 1000 bytes is never met, so every input comes back incomplete and the client
  // keeps reading until end of stream or read_error.
  const Step wait_for_more{SEC_E_OK, 1000, ""};
  // In "clear-text server" and "record longer than TLS allows", the expected text shows the bad
  // header is refused before read_error is reached: a non-handshake first byte gives "wrong
  // version number", and a length of 0x4801 gives "packet length too long".
  const Case cases[] = {
      {"refused message with an alert",
       {hello, {SEC_E_ILLEGAL_MESSAGE, kServerHello.size(), "alert"}},
       {kServerHello},
       Error(),
       Error(),
       "tls: handshake failed: " + Text(SEC_E_ILLEGAL_MESSAGE),
       {"hello", "alert"}},
      {"peer closes mid-handshake",
       {hello, wait_for_more},
       {kServerHello.substr(0, 7)},
       Error(),
       Error(),
       "tls: handshake failed: connection closed by peer",
       {"hello"}},
      {"transport error keeps its text",
       {hello, wait_for_more},
       {},
       timeout,
       Error(),
       "read tcp 127.0.0.1:5000->127.0.0.1:25: i/o timeout",
       {"hello"}},
      {"clear-text server",
       {hello, wait_for_more},
       {"220 mock.test ESMTP ready\r\n"},
       timeout,
       Error(),
       "tls: handshake failed: wrong version number",
       {"hello"}},
      {"record longer than TLS allows",
       {hello, wait_for_more},
       {Header('\x16', 0x4801) + "SSS"},
       timeout,
       Error(),
       "tls: handshake failed: packet length too long",
       {"hello"}},
      {"certificate refused",
       {hello, {SEC_E_OK, kServerHello.size(), ""}},
       {kServerHello},
       Error(),
       Error::Fail("tls: failed to verify certificate: certificate has expired"),
       "tls: failed to verify certificate: certificate has expired",
       {"hello"}},
      {"client certificate asked for twice",
       {hello,
        {SEC_I_INCOMPLETE_CREDENTIALS, kServerHello.size(), ""},
        {SEC_I_INCOMPLETE_CREDENTIALS, 0, ""}},
       {kServerHello},
       Error(),
       Error(),
       "tls: handshake failed: " + Text(SEC_I_INCOMPLETE_CREDENTIALS),
       {"hello"}},
  };
  // Reset gives each case fresh state, so the counts checked below belong to this case only.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    engine_->steps.assign(c.steps.begin(), c.steps.end());
    engine_->verify_error = c.verify_error;
    wire_->incoming = c.incoming;
    wire_->read_error = c.read_error;
    Error err = Start();
    EXPECT_EQ(err.text(), c.error);
    // On failure the client must not set *out.
    EXPECT_EQ(conn_, nullptr);
    EXPECT_EQ(wire_->writes, c.writes);
    EXPECT_EQ(wire_->closes, 1);
    EXPECT_EQ(engine_->shutdowns, 0);  // no close_notify for a session never set up
  }
}

// 0x4800 is 16384 + 2048, the largest ciphertext; with its header that is exactly kTlsMaxRecord.
// The header comes in its own chunk, so the length is judged before any payload arrives.
TEST_F(TlsStreamTest, HeaderLimitOnlyAtTheEdge) {
  // A record of exactly the largest ciphertext length is no fault.
  engine_->steps = {{SEC_I_CONTINUE_NEEDED, 0, "hello"}, {SEC_E_OK, 5 + 0x4800, ""}};
  wire_->incoming = {Header('\x16', 0x4800), std::string(0x4800, 'S')};
  EXPECT_TRUE(Start().ok());
}

// The INCOMPLETE_CREDENTIALS step uses the 10 bytes of kServerHello, so the 8-byte request left in
// the same chunk is the next input, passed on without another read.
TEST_F(TlsStreamTest, GoesOnWithoutAClientCertificate) {
  const std::string request = Flight(8, 'R');  // CertificateRequest, ServerHelloDone
  engine_->steps = {{SEC_I_CONTINUE_NEEDED, 0, "hello"},
                    {SEC_I_INCOMPLETE_CREDENTIALS, kServerHello.size(), ""},
                    {SEC_I_CONTINUE_NEEDED, request.size(), "no-certificate+finished"},
                    {SEC_E_OK, kServerFinished.size(), ""}};
  wire_->incoming = {kServerHello + request, kServerFinished};
  ASSERT_TRUE(Start().ok());
  EXPECT_EQ(wire_->writes, (std::vector<std::string>{"hello", "no-certificate+finished"}));
  // The second call got the rest of the same input, without a read.
  EXPECT_EQ(engine_->handshake_inputs,
            (std::vector<std::string>{"", kServerHello + request, request, kServerFinished}));
}

// Unlike the previous test, the step's `used` is 0.
TEST_F(TlsStreamTest, ClientCertificateRequestNotTakenInComesAgain) {
  // Schannel stops at the CertificateRequest and uses nothing of the
  // server's flight: the call that answers without a certificate gets the
  // same bytes again, without waiting for the server (which waits for us).
  const std::string flight = kServerHello + Flight(8, 'R');
  // The trailing 0 is `used`: the whole flight is seen but none of it taken, so the next call must
  // get the identical 18 bytes.
  engine_->steps = {{SEC_I_CONTINUE_NEEDED, 0, "hello"},
                    {SEC_I_INCOMPLETE_CREDENTIALS, flight.size(), "", 0},
                    {SEC_I_CONTINUE_NEEDED, flight.size(), "no-certificate+finished"},
                    {SEC_E_OK, kServerFinished.size(), ""}};
  wire_->incoming = {flight, kServerFinished};
  ASSERT_TRUE(Start().ok());
  EXPECT_EQ(wire_->writes, (std::vector<std::string>{"hello", "no-certificate+finished"}));
  EXPECT_EQ(engine_->handshake_inputs,
            (std::vector<std::string>{"", flight, flight, kServerFinished}));
  EXPECT_EQ(engine_->verified, 1);
}

// Worked example: of 100 bytes with 30 extra, 70 were used. An extra larger than the input gives
// 0, not a wrapped-around size. SEC_E_INCOMPLETE_MESSAGE gives 0 even with an extra buffer
// present.
TEST(HandshakeInputUsedTest, Table) {
  struct Case {
    const char* name;
    long status;
    bool has_extra;
    size_t extra;
    size_t used;  // of 100 bytes
  };
  const Case cases[] = {
      {"flight taken whole", SEC_I_CONTINUE_NEEDED, false, 0, 100},
      {"next flight begun", SEC_I_CONTINUE_NEEDED, true, 30, 70},
      {"done, records behind", SEC_E_OK, true, 40, 60},
      {"done", SEC_E_OK, false, 0, 100},
      {"more needed", SEC_E_INCOMPLETE_MESSAGE, false, 0, 0},
      {"more needed, stale extra", SEC_E_INCOMPLETE_MESSAGE, true, 10, 0},
      {"certificate asked for, nothing taken", SEC_I_INCOMPLETE_CREDENTIALS, false, 0, 0},
      {"certificate asked for, the rest left", SEC_I_INCOMPLETE_CREDENTIALS, true, 25, 75},
      {"certificate asked for, all left", SEC_I_INCOMPLETE_CREDENTIALS, true, 100, 0},
      {"extra beyond the input", SEC_I_CONTINUE_NEEDED, true, 500, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HandshakeInputUsed(c.status, 100, c.has_extra, c.extra), c.used) << c.name;
  }
}

// Worked examples: 2 500 700 µs left truncates to 2500 ms, and 15 s is capped at 10000. Under one
// millisecond, the deadline reached, or the deadline passed all give cache_only with a timeout of
// 1.
TEST(ChainRetrievalForTest, WaitsNoLongerThanTheStageHasLeft) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // Set 1000 hours past the clock's epoch, so the "deadline passed" case, 3 s earlier, stays
  // within the clock's range.
  const auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1000);
  struct Case {
    const char* name;
    net::Deadline deadline;
    unsigned long timeout_ms;
    bool cache_only;
  };
  const Case cases[] = {
      {"no deadline", net::kNoDeadline, 10000, false},
      {"a whole stage left", now + seconds(15), 10000, false},
      {"just the most", now + milliseconds(10000), 10000, false},
      {"just under the most", now + milliseconds(9999), 9999, false},
      {"part of a millisecond is not waited for", now + microseconds(2500700), 2500, false},
      {"one millisecond", now + milliseconds(1), 1, false},
      {"under a millisecond", now + microseconds(999), 1, true},
      {"nothing left", now, 1, true},
      {"deadline passed", now - seconds(3), 1, true},
  };
  for (const Case& c : cases) {
    const ChainRetrieval r = ChainRetrievalFor(c.deadline, now);
    EXPECT_EQ(r.timeout_ms, c.timeout_ms) << c.name;
    EXPECT_EQ(r.cache_only, c.cache_only) << c.name;
  }
}

// The chain build as a whole ends at the stage's deadline, however many
// retrievals it makes: a builder that blocks is left behind there.
TEST(BuildChainWithinTest, EndsAtTheDeadline) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  // A blocking builder waits until the test releases it or 10 s pass, well beyond every deadline
  // in the table.
  struct Case {
    const char* name;
    bool blocks;
    Error builder_error;
    milliseconds deadline_in;  // max(): no deadline
    const char* error;         // "" for the builder's chain
  };
  const Case cases[] = {
      {"chain built in time", false, Error(), milliseconds(5000), ""},
      {"chain built, no deadline", false, Error(), milliseconds::max(), ""},
      {"the builder's own failure", false,
       Error::Fail("tls: failed to verify certificate: Access is denied."), milliseconds(5000),
       "tls: failed to verify certificate: Access is denied."},
      {"builder blocked past the deadline", true, Error(), milliseconds(200),
       "tls: failed to verify certificate: building the certificate chain: i/o timeout"},
      {"deadline passed before the build", true, Error(), milliseconds(0),
       "tls: failed to verify certificate: building the certificate chain: i/o timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Held through shared_ptr, so a builder left running past BuildChainWithin still owns its
    // flags after this iteration's locals are gone.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto returned = std::make_shared<std::atomic<bool>>(false);
    // Copied into locals so the lambda captures values, not a reference into the case table, as
    // ChainBuilder requires.
    const bool blocks = c.blocks;
    const Error builder_error = c.builder_error;
    ChainBuilder build = [release, returned, blocks, builder_error](ChainTrust* out) {
      // A retrieval after another, each with its own time-out, as automatic
      // root update makes them: together they outlast the stage.
      const auto give_up = Clock::now() + milliseconds(10000);
      while (blocks && !*release && Clock::now() < give_up) {
        std::this_thread::sleep_for(milliseconds(5));
      }
      // Written on every path; in the blocking cases the test then checks that the caller's
      // ChainTrust does not show these values.
      out->chain_status = CERT_TRUST_IS_UNTRUSTED_ROOT;
      out->elements = {{0, false}, {CERT_TRUST_IS_UNTRUSTED_ROOT, true}};
      *returned = true;
      return builder_error;
    };
    const auto start = Clock::now();
    // milliseconds::max() in the table stands for no deadline, which is passed as
    // net::kNoDeadline.
    const net::Deadline deadline =
        c.deadline_in == milliseconds::max() ? net::kNoDeadline : start + c.deadline_in;
    ChainTrust trust;
    Error err = BuildChainWithin(deadline, build, &trust);
    const auto took = Clock::now() - start;
    EXPECT_EQ(err.text(), c.error);
    // 2000 ms is far below the builder's 10 s, so a call that waited for the blocked builder fails
    // here.
    EXPECT_LT(took, milliseconds(2000));
    // A timed-out call must take at least its deadline and leave `trust` as it was. The builder is
    // then released and awaited, so it cannot run on into the next case.
    if (c.blocks) {
      EXPECT_GE(took, c.deadline_in);
      EXPECT_TRUE(os::ThreadLeftBehind());
      // What the call was given stays untouched, though its builder goes on.
      EXPECT_EQ(trust.chain_status, 0u);
      EXPECT_TRUE(trust.elements.empty());
      *release = true;
      while (!*returned) std::this_thread::sleep_for(milliseconds(5));
    } else if (c.builder_error.ok()) {
      // Only a build that finished in time and succeeded copies its chain into the caller's
      // ChainTrust.
      EXPECT_EQ(trust.chain_status, static_cast<unsigned long>(CERT_TRUST_IS_UNTRUSTED_ROOT));
      ASSERT_EQ(trust.elements.size(), 2u);
      EXPECT_EQ(trust.elements[1].error_status,
                static_cast<unsigned long>(CERT_TRUST_IS_UNTRUSTED_ROOT));
      EXPECT_TRUE(trust.elements[1].not_yet_valid);
    }
  }
}

// The first VerifyPeer must get the deadline set before Start. The renegotiation later in the
// stream must get the one set after Start, so the client reads the connection's deadline at each
// check.
TEST_F(TlsStreamTest, CertificateCheckGetsTheConnectionsDeadline) {
  ScriptHandshake();
  // A TLS 1.2 renegotiation later in the session is checked under the
  // deadline in force then.
  const std::string flight = Flight(9, 'N');
  engine_->steps.push_back({SEC_I_CONTINUE_NEEDED, 0, "hello-again"});
  engine_->steps.push_back({SEC_E_OK, flight.size(), "finished-again"});
  wire_->incoming.push_back(Record('T', "HR"));
  wire_->incoming.push_back(flight + Record('D', "250 ok\r\n"));
  const net::Deadline stage = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  wire_->deadline = stage;
  ASSERT_TRUE(Start().ok());
  // The client's deadline reads through to the plain connection's.
  EXPECT_EQ(conn_->deadline(), stage);
  const net::Deadline later = stage + std::chrono::seconds(40);
  ASSERT_TRUE(conn_->SetDeadline(later).ok());
  EXPECT_EQ(ReadOnce(), "250 ok\r\n");
  EXPECT_EQ(engine_->verify_deadlines, (std::vector<net::Deadline>{stage, later}));
}

// A `need` of 1<<30 is never met, and 64 records of the largest size would be about 1.2 MB.
// Reading exactly kTlsMaxBuffered (131072) bytes requires the client to ask for no more than the
// room left under the cap.
TEST_F(TlsStreamTest, EndlessHandshakeMessageIsRefused) {
  // Records of the largest size, none of them enough for Schannel.
  engine_->steps = {{SEC_I_CONTINUE_NEEDED, 0, "hello"}, {SEC_E_OK, 1 << 30, ""}};
  for (int i = 0; i < 64; ++i) wire_->incoming.push_back(Flight(5 + 0x4800, 'S'));
  Error err = Start();
  EXPECT_EQ(err.text(), "tls: handshake failed: excessive message size");
  EXPECT_EQ(wire_->bytes_read, kTlsMaxBuffered);
}

// Record one is 16 bytes. The chunks cut after byte 1 (inside its header) and after byte 10
// (inside its payload), and the third chunk carries everything else. ReadAll's 5-byte buffer then
// takes each record in parts.
TEST_F(TlsStreamTest, RecordsSplitJoinedAndEmpty) {
  ScriptHandshake();
  const std::string records = Record('D', "250-first\r\n") + Record('D', "") +
                              Record('D', "250 second\r\n") + Record('C', "");
  // Cut inside the header, inside a payload, and between records.
  wire_->incoming.push_back(records.substr(0, 1));
  wire_->incoming.push_back(records.substr(1, 9));
  wire_->incoming.push_back(records.substr(10));
  ASSERT_TRUE(Start().ok());
  std::string text;
  // The empty record in the middle must yield nothing without ending the stream.
  ASSERT_TRUE(ReadAll(&text, 5).ok());  // a small buffer takes a record in parts
  EXPECT_EQ(text, "250-first\r\n250 second\r\n");
  // The close_notify ends the stream for good.
  char byte;
  size_t got = 1;
  EXPECT_TRUE(conn_->Read(&byte, 1, &got).ok());
  EXPECT_EQ(got, 0u);
}

// The 7-byte tail is a header plus 2 of 4 payload bytes; end of stream there must end the stream
// quietly after the whole record's text.
TEST_F(TlsStreamTest, HangUpWithoutCloseNotifyEndsTheStream) {
  ScriptHandshake();
  wire_->incoming.push_back(Record('D', "221 bye\r\n") + Record('D', "tail").substr(0, 7));
  ASSERT_TRUE(Start().ok());
  std::string text;
  ASSERT_TRUE(ReadAll(&text).ok());
  EXPECT_EQ(text, "221 bye\r\n");
}

// Traces the inputs. The first 'T' record is used by Decrypt, so the Handshake input is ticket1,
// the second 'T' record and 3 bytes of ticket2. The step uses 7 bytes, and the second 'T' record
// is decrypted in turn. Its remainder, 3 bytes, is incomplete for a 7-byte step, so the client
// reads again and passes ticket2 with the data behind it.
TEST_F(TlsStreamTest, PostHandshakeMessagesContinueTheHandshake) {
  ScriptHandshake();
  // A TLS 1.3 server sends two session tickets after its Finished; what
  // follows each goes back into InitializeSecurityContext, which takes the
  // ticket (the second one split across reads) and leaves the rest.
  const std::string ticket1 = Flight(7, '1'), ticket2 = Flight(7, '2');
  engine_->steps.push_back({SEC_E_OK, ticket1.size(), ""});
  engine_->steps.push_back({SEC_E_OK, ticket2.size(), ""});
  const std::string after = Record('D', "220 ready\r\n");
  wire_->incoming.push_back(Record('T', "") + ticket1 + Record('T', "") + ticket2.substr(0, 3));
  wire_->incoming.push_back(ticket2.substr(3) + after);
  ASSERT_TRUE(Start().ok());
  EXPECT_EQ(ReadOnce(), "220 ready\r\n");
  EXPECT_EQ(engine_->handshake_inputs,
            (std::vector<std::string>{"", kServerHello, kServerFinished,
                                      ticket1 + Record('T', "") + ticket2.substr(0, 3),
                                      ticket2.substr(0, 3), ticket2 + after}));
  // Each completed exchange is checked again (the engine skips a
  // certificate it already accepted).
  EXPECT_EQ(engine_->established, 3);
  EXPECT_EQ(engine_->verified, 3);
}

// The 'S' record is left unused by Decrypt, so the handshake's input must start with the record
// itself, with the data record behind it.
TEST_F(TlsStreamTest, PostHandshakeRecordLeftWholeForTheHandshake) {
  ScriptHandshake();
  const std::string ticket = Record('S', "");
  engine_->steps.push_back({SEC_E_OK, ticket.size(), ""});
  const std::string after = Record('D', "250 ok\r\n");
  wire_->incoming.push_back(ticket + after);
  ASSERT_TRUE(Start().ok());
  EXPECT_EQ(ReadOnce(), "250 ok\r\n");
  EXPECT_EQ(engine_->handshake_inputs.back(), ticket + after);
}

// The 'T' record is used whole and nothing follows it in its chunk, so Handshake is called with
// empty input. The need-0 step fires, the new hello goes out, and the next read brings the
// server's flight.
TEST_F(TlsStreamTest, RenegotiationThatSendsAHandshake) {
  ScriptHandshake();
  // A TLS 1.2 server's HelloRequest: a new ClientHello goes out, the
  // server's flight comes back, and data flows again.
  const std::string flight = Flight(9, 'N');
  engine_->steps.push_back({SEC_I_CONTINUE_NEEDED, 0, "hello-again"});
  engine_->steps.push_back({SEC_E_OK, flight.size(), "finished-again"});
  wire_->incoming.push_back(Record('T', "HR"));
  wire_->incoming.push_back(flight + Record('D', "250 ok\r\n"));
  ASSERT_TRUE(Start().ok());
  EXPECT_EQ(ReadOnce(), "250 ok\r\n");
  EXPECT_EQ(wire_->writes,
            (std::vector<std::string>{"hello", "finished", "hello-again", "finished-again"}));
}

// The usual handshake succeeds first. verify_error is set only after Start, so only a later check
// can fail, and no plaintext may reach the reader before the failure.
TEST_F(TlsStreamTest, ReadFailures) {
  struct Case {
    const char* name;
    std::vector<Step> after_handshake;
    std::deque<std::string> incoming;
    Error read_error;
    Error verify_again;
    std::string error;
  };
  const Error timeout = Error::Fail("read tcp 127.0.0.1:5000->127.0.0.1:25: i/o timeout");
  // "post-handshake message nobody takes": the 'S' record is unused by Decrypt, and the step uses
  // 0 bytes with SEC_E_OK. The same record would come round again, and the expected text shows the
  // client stops with SEC_I_RENEGOTIATE instead.
  const Case cases[] = {
      {"record that fails to decrypt",
       {},
       {Record('B', "xx")},
       Error(),
       Error(),
       "tls: read: " + Text(SEC_E_DECRYPT_FAILURE)},
      {"transport error keeps its text",
       {},
       {Record('D', "12345").substr(0, 7)},
       timeout,
       Error(),
       "read tcp 127.0.0.1:5000->127.0.0.1:25: i/o timeout"},
      {"no TLS record", {}, {"221 bye\r\n"}, timeout, Error(), "tls: read: wrong version number"},
      {"record longer than TLS allows",
       {},
       {Header('D', 0x4801) + "abc"},
       timeout,
       Error(),
       "tls: read: packet length too long"},
      {"post-handshake message refused",
       {{SEC_E_ILLEGAL_MESSAGE, 0, ""}},
       {Record('T', "")},
       Error(),
       Error(),
       "tls: read: " + Text(SEC_E_ILLEGAL_MESSAGE)},
      {"peer closes inside a renegotiation",
       {{SEC_E_OK, 9, ""}},
       {Record('T', "") + Flight(9, 'N').substr(0, 4)},
       Error(),
       Error(),
       "tls: read: connection closed by peer"},
      {"post-handshake message nobody takes",
       {{SEC_E_OK, 0, ""}},
       {Record('S', "")},
       Error(),
       Error(),
       "tls: read: " + Text(SEC_I_RENEGOTIATE)},
      {"new certificate refused after a renegotiation",
       {{SEC_E_OK, 0, ""}},
       {Record('T', "")},
       Error(),
       Error::Fail("tls: failed to verify certificate: certificate is not valid for "
                   "mail.example.com"),
       "tls: failed to verify certificate: certificate is not valid for mail.example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    ScriptHandshake();
    // Added behind the three handshake steps, so they serve only the post-handshake calls.
    engine_->steps.insert(engine_->steps.end(), c.after_handshake.begin(), c.after_handshake.end());
    wire_->incoming.insert(wire_->incoming.end(), c.incoming.begin(), c.incoming.end());
    wire_->read_error = c.read_error;
    ASSERT_TRUE(Start().ok());
    // The case's failure for later certificate checks, set after the first check has passed.
    engine_->verify_error = c.verify_again;
    std::string text;
    Error err = ReadAll(&text);
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(text, "");
  }
}

// The header claims 16 bytes, but Decrypt calls every 'L' record incomplete. 16 chunks of 8 KiB
// offer 128 KiB, and the bounds require the client to stop between kTlsMaxRecord (18437) bytes and
// one chunk past it.
TEST_F(TlsStreamTest, RecordThatNeverCompletesIsRefused) {
  ScriptHandshake();
  // Whatever its header says, a record that Schannel keeps calling
  // incomplete is given up once a record of the largest size would have
  // been whole.
  wire_->incoming.push_back(Header('L', 16));
  for (int i = 0; i < 16; ++i) wire_->incoming.push_back(std::string(8 * 1024, 'x'));
  ASSERT_TRUE(Start().ok());
  const size_t handshake_bytes = wire_->bytes_read;
  std::string text;
  Error err = ReadAll(&text);
  EXPECT_EQ(err.text(), "tls: read: packet length too long");
  const size_t record_bytes = wire_->bytes_read - handshake_bytes;
  EXPECT_GE(record_bytes, kTlsMaxRecord);
  EXPECT_LT(record_bytes, kTlsMaxRecord + 8 * 1024);
}

// 17 bytes at 4 per record make five records, 4+4+4+4+1, all joined into one write on the wire.
TEST_F(TlsStreamTest, WriteSplitsIntoRecordsAndBatches) {
  ScriptHandshake();
  engine_->max_message = 4;
  ASSERT_TRUE(Start().ok());
  ASSERT_TRUE(conn_->Write("MAIL FROM:<a@b>\r\n").ok());
  EXPECT_EQ(engine_->encrypted, (std::vector<std::string>{"MAIL", " FRO", "M:<a", "@b>\r", "\n"}));
  // One write to the connection for the lot.
  EXPECT_EQ(wire_->writes,
            (std::vector<std::string>{"hello", "finished", "<MAIL>< FRO><M:<a><@b>\r><\n>"}));
}

// 200 KiB is 204800 bytes, and 204800 / 16384 = 12.5, so 13 records. The bound allows a batch to
// pass 64 KiB by at most one bracketed record.
TEST_F(TlsStreamTest, LargeWriteGoesOutInBoundedBatches) {
  ScriptHandshake();
  engine_->max_message = 16384;
  ASSERT_TRUE(Start().ok());
  const std::string data(200 * 1024, 'a');
  ASSERT_TRUE(conn_->Write(data).ok());
  size_t plain = 0;
  // Index 2 skips the handshake's "hello" and "finished" writes.
  for (size_t i = 2; i < wire_->writes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(wire_->writes[i].size(), 64 * 1024 + 16384 + 2);
    plain += wire_->writes[i].size();
  }
  EXPECT_EQ(plain, data.size() + 2 * engine_->encrypted.size());  // "<" and ">" per record
  EXPECT_EQ(engine_->encrypted.size(), 13u);                      // 200 KiB / 16 KiB, rounded up
  EXPECT_EQ(wire_->writes.size(), 2u + 4u);
}

// A transport error keeps its own text. An Encrypt failure is prefixed "tls: write: " with the
// status text.
TEST_F(TlsStreamTest, WriteFailures) {
  ScriptHandshake();
  ASSERT_TRUE(Start().ok());
  wire_->write_error = Error::Fail("write tcp 127.0.0.1:5000->127.0.0.1:25: broken pipe");
  EXPECT_EQ(conn_->Write("QUIT\r\n").text(), "write tcp 127.0.0.1:5000->127.0.0.1:25: broken pipe");
  engine_->encrypt_status = SEC_E_ENCRYPT_FAILURE;
  EXPECT_EQ(conn_->Write("QUIT\r\n").text(), "tls: write: " + Text(SEC_E_ENCRYPT_FAILURE));
}

// A second Close must not send another close_notify or close the plain connection again.
// Afterwards Read, Write and SetDeadline fail with "tls: use of closed connection".
TEST_F(TlsStreamTest, CloseSendsCloseNotifyOnce) {
  ScriptHandshake();
  ASSERT_TRUE(Start().ok());
  const net::Deadline soon = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  ASSERT_TRUE(conn_->SetDeadline(soon).ok());
  // SetDeadline passes through to the plain connection.
  EXPECT_EQ(wire_->deadline, soon);
  conn_->Close();
  conn_->Close();
  EXPECT_EQ(engine_->shutdowns, 1);
  EXPECT_EQ(wire_->writes.back(), "close_notify");
  EXPECT_EQ(wire_->closes, 1);
  char byte;
  size_t got = 0;
  EXPECT_EQ(conn_->Read(&byte, 1, &got).text(), "tls: use of closed connection");
  EXPECT_EQ(conn_->Write("x").text(), "tls: use of closed connection");
  EXPECT_EQ(conn_->SetDeadline(soon).text(), "tls: use of closed connection");
}

// Shutdown fills "close_notify" but fails, and nothing may be written. Dropping the connection
// must still close the plain one once.
TEST_F(TlsStreamTest, CloseWithoutCloseNotifyWhenShutdownFails) {
  ScriptHandshake();
  engine_->shutdown_status = SEC_E_INTERNAL_ERROR;
  ASSERT_TRUE(Start().ok());
  const size_t writes = wire_->writes.size();
  conn_.reset();  // the destructor closes
  EXPECT_EQ(wire_->writes.size(), writes);
  EXPECT_EQ(wire_->closes, 1);
}

}  // namespace
}  // namespace quillrelay::tls
