// The far side of the connections that the net tests dial: listeners on
// loopback TCP or at a Unix-domain path and the peers they accept, made
// with the system's own calls, apart from the code under test. Every wait
// here is bounded (two seconds); a failing call records a test failure.
#ifndef QUILLRELAY_NET_SOCKETS_TESTING_H_
#define QUILLRELAY_NET_SOCKETS_TESTING_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace quillrelay::net::sockets_testing {

// A socket closed on destruction: a listener or an accepted peer.
class TestSocket {
 public:
  TestSocket() = default;
  ~TestSocket() { Close(); }
  TestSocket(TestSocket&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}
  TestSocket& operator=(TestSocket&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = std::exchange(other.handle_, kNone);
    }
    return *this;
  }

  // Listens on 127.0.0.1 at a port the system picks; *address gets
  // "127.0.0.1:<port>". Connections wait in the backlog until accepted.
  static TestSocket ListenTcp(std::string* address);
  // Listens at `path`, which must not exist yet.
  static TestSocket ListenUnix(const std::string& path);

  bool valid() const { return handle_ != kNone; }
  // Stops listening or hangs up; later dials to a closed listener are
  // refused. Harmless twice.
  void Close();

  // The next connection waiting on this listener, or an invalid socket.
  TestSocket Accept() const;
  // One read of up to `size` bytes; "" at the end of the stream or on
  // failure.
  std::string Receive(size_t size) const;
  // Sends all of `data`; false on failure.
  bool Send(std::string_view data) const;

 private:
  static constexpr std::uintptr_t kNone = ~std::uintptr_t{0};
  explicit TestSocket(std::uintptr_t handle) : handle_(handle) {}
  std::uintptr_t handle_ = kNone;
};

// 0 where the system has Unix-domain stream sockets; where it has none
// (Wine), the error code with which it refuses one.
int UnixSocketsRefusal();

}  // namespace quillrelay::net::sockets_testing

#endif  // QUILLRELAY_NET_SOCKETS_TESTING_H_
