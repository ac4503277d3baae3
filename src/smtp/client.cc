/*
 * Builds an SMTP client from a host text and options, then runs one fresh Session per DialAndSend:
 * open, send, quit, with each stage's failure wrapped under its own prefix.
 */
#include "smtp/client.h"

#include "os/host_name.h"

namespace quillrelay::smtp {

Error Client::Create(const std::string& host, const std::vector<Option>& options,
                     std::unique_ptr<Client>* out, const HostNameFunc& host_name) {
  std::unique_ptr<Client> client(new Client());
  Error err = NewSettings(host, options, host_name ? host_name : os::HostName, &client->settings_);
  *out = std::move(client);
  return err;
}

Error Client::DialAndSend(OutgoingMessage& message) {
  Session session(settings_, dialer_, tls_starter_);
  if (Error err = session.Open(); err.failed()) {
    // After a failed opening nothing more is said to the server.
    session.Abandon();
    return Wrap("dial failed", err);
  }
  if (Error err = session.Send(message); err.failed()) {
    // The send error is what the caller gets; QUIT is tried only while still connected, and its
    // result is dropped.
    session.QuitIfConnected();
    return Wrap("send failed", err);
  }
  if (Error err = session.Quit(); err.failed()) {
    return Wrap("failed to close connection", Wrap("failed to close SMTP client", err));
  }
  return Error();
}

}  // namespace quillrelay::smtp
