#include "smtp/sasl.h"

#include <utility>

namespace quillrelay::smtp {
namespace {

class LoginMechanism : public SaslMechanism {
 public:
  LoginMechanism(std::string user, std::string password)
      : user_(std::move(user)), password_(std::move(password)) {}

  std::string_view Name() const override { return "LOGIN"; }

  Error Start(std::string_view host, bool encrypted, std::string* initial,
              bool* has_initial) override {
    // The password crosses in plain Base64: only under TLS, or when it
    // never leaves the machine.
    if (!encrypted && host != "localhost" && host != "127.0.0.1" && host != "::1") {
      return Error::Fail("unencrypted connection");
    }
    initial->clear();
    *has_initial = false;
    return Error();
  }

  // The prompts ("Username:", "Password:") vary between servers and are
  // often localised, so only their count matters.
  Error Next(std::string_view challenge, std::string* response) override {
    switch (++challenges_) {
      case 1:
        *response = user_;
        return Error();
      case 2:
        *response = password_;
        return Error();
      default:
        // The decoded challenge is the server's bytes, and may hold any.
        return Error::Fail("unexpected server response: " + ShowPeerText(challenge));
    }
  }

  bool CancelsWithStar() const override { return true; }

 private:
  std::string user_;
  std::string password_;
  int challenges_ = 0;
};

class XOAuth2Mechanism : public SaslMechanism {
 public:
  XOAuth2Mechanism(std::string user, std::string token)
      : user_(std::move(user)), token_(std::move(token)) {}

  std::string_view Name() const override { return "XOAUTH2"; }

  Error Start(std::string_view, bool, std::string* initial, bool* has_initial) override {
    *initial = "user=" + user_ + "\x01" + "auth=Bearer " + token_ + "\x01\x01";
    *has_initial = true;
    return Error();
  }

  // A 334 here carries the server's JSON error report; the empty answer
  // lets the server finish with its failure reply.
  Error Next(std::string_view, std::string* response) override {
    response->clear();
    return Error();
  }

  bool CancelsWithStar() const override { return false; }

 private:
  std::string user_;
  std::string token_;
};

}  // namespace

std::unique_ptr<SaslMechanism> NewLoginMechanism(std::string user, std::string password) {
  return std::make_unique<LoginMechanism>(std::move(user), std::move(password));
}

std::unique_ptr<SaslMechanism> NewXOAuth2Mechanism(std::string user, std::string token) {
  return std::make_unique<XOAuth2Mechanism>(std::move(user), std::move(token));
}

}  // namespace quillrelay::smtp
