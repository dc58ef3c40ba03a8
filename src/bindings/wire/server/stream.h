// The byte stream of one connection: a TCP socket, or a TLS session over one.
//
// The socket is non-blocking and every call moves what it can at once: it says how many bytes it
// moved, or what the stream waits for before the call can make progress (the socket readable, or
// writable: a TLS session may need either for a read or a write), or that the stream is over (end
// of stream, a reset, a TLS failure). `wait_ready` is the one place a connection thread sleeps on
// its socket: until it is ready, the server stops (its wake descriptor turns readable) or a
// deadline passes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace nimbat::py {

enum class IoStatus {
  DONE,        // bytes moved (or, for the handshake, it is complete)
  WANT_READ,   // try again once the socket is readable
  WANT_WRITE,  // try again once the socket is writable
  CLOSED,      // the stream is over
};

struct IoResult {
  IoStatus status;
  size_t bytes = 0;
};

class ConnectionStream {
 public:
  // Takes ownership of `fd`; with `tls` a TLS session is set up over it (ok() is false when that
  // cannot be done).
  ConnectionStream(int fd, SSL_CTX* tls);
  ~ConnectionStream();  // closes the socket
  ConnectionStream(const ConnectionStream&) = delete;
  ConnectionStream& operator=(const ConnectionStream&) = delete;

  bool ok() const { return fd_ >= 0 && (!tls_ || ssl_ != nullptr); }
  int fd() const { return fd_; }
  bool tls() const { return tls_; }

  // The server side of the TLS handshake, one step; DONE at once for a plain socket. After
  // CLOSED, handshake_error() says why ("wrong version number" for a client that does not speak
  // TLS).
  IoStatus handshake();
  const std::string& handshake_error() const { return handshake_error_; }
  IoResult read(uint8_t* data, size_t size);
  IoResult write(const uint8_t* data, size_t size);
  // Whether bytes already taken off the socket wait to be read (decrypted TLS data): the socket
  // may then never turn readable for them.
  bool input_pending() const;

 private:
  IoResult tls_result(int returned);

  int fd_;
  bool tls_;
  SSL* ssl_ = nullptr;
  std::string handshake_error_;
};

enum class WaitEnd {
  READY,     // `revents` says what the socket is ready for
  TIMEOUT,   // the deadline passed first
  STOPPING,  // the wake descriptor turned readable: the server is stopping
};

struct WaitResult {
  WaitEnd end;
  short revents = 0;
};

// Sleeps until `fd` has one of `events` (POLLIN, POLLOUT; errors and hang-ups count as ready),
// `wake_fd` is readable, or `deadline` passes.
WaitResult wait_ready(int fd, short events, int wake_fd,
                      std::chrono::steady_clock::time_point deadline);

}  // namespace nimbat::py
