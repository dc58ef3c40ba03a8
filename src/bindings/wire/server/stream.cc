#include "bindings/wire/server/stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace nimbat::py {

ConnectionStream::ConnectionStream(int fd, SSL_CTX* tls) : fd_(fd), tls_(tls != nullptr) {
  if (!tls_ || fd_ < 0) return;
  ssl_ = SSL_new(tls);
  if (ssl_ == nullptr) return;
  // Writes of a long reply go out a record at a time, each retried from where it stopped; idle
  // connections give their buffers back.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                         SSL_MODE_RELEASE_BUFFERS);
  if (SSL_set_fd(ssl_, fd_) != 1) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  SSL_set_accept_state(ssl_);
}

ConnectionStream::~ConnectionStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
  // What the failures of this thread's TLS calls left behind must not be read as another's.
  if (tls_) ERR_clear_error();
}

IoResult ConnectionStream::tls_result(int returned) {
  if (returned > 0) return {IoStatus::DONE, static_cast<size_t>(returned)};
  const int error = SSL_get_error(ssl_, returned);
  if (error == SSL_ERROR_WANT_READ) return {IoStatus::WANT_READ};
  if (error == SSL_ERROR_WANT_WRITE) return {IoStatus::WANT_WRITE};
  ERR_clear_error();
  return {IoStatus::CLOSED};
}

IoStatus ConnectionStream::handshake() {
  if (!tls_) return IoStatus::DONE;
  ERR_clear_error();
  const int returned = SSL_do_handshake(ssl_);
  if (returned == 1) return IoStatus::DONE;
  const unsigned long reason = ERR_peek_error();  // taken before tls_result clears it
  const IoStatus status = tls_result(returned).status;
  if (status == IoStatus::CLOSED) {
    const char* text = reason != 0 ? ERR_reason_error_string(reason) : nullptr;
    handshake_error_ = text != nullptr ? text : "the client closed the connection";
  }
  return status;
}

IoResult ConnectionStream::read(uint8_t* data, size_t size) {
  if (tls_) {
    ERR_clear_error();
    return tls_result(SSL_read(ssl_, data, static_cast<int>(std::min<size_t>(size, INT_MAX))));
  }
  for (;;) {
    const ssize_t got = ::recv(fd_, data, size, 0);
    if (got > 0) return {IoStatus::DONE, static_cast<size_t>(got)};
    if (got == 0) return {IoStatus::CLOSED};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::WANT_READ};
    return {IoStatus::CLOSED};
  }
}

IoResult ConnectionStream::write(const uint8_t* data, size_t size) {
  if (tls_) {
    ERR_clear_error();
    return tls_result(SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(size, INT_MAX))));
  }
  for (;;) {
    const ssize_t sent = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (sent >= 0) return {IoStatus::DONE, static_cast<size_t>(sent)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::WANT_WRITE};
    return {IoStatus::CLOSED};
  }
}

bool ConnectionStream::input_pending() const { return tls_ && SSL_pending(ssl_) > 0; }

WaitResult wait_ready(int fd, short events, int wake_fd,
                      std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    const auto now = steady_clock::now();
    if (now >= deadline) return {WaitEnd::TIMEOUT};
    // Rounded up, so that a wait never ends a little before its deadline and goes round again.
    const auto left = duration_cast<milliseconds>(deadline - now + milliseconds(1)).count();
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Only a descriptor the process no longer has gets here: the stream is as good as over.
      return {WaitEnd::READY, POLLERR};
    }
    if (fds[1].revents != 0) return {WaitEnd::STOPPING};
    if (fds[0].revents != 0) return {WaitEnd::READY, fds[0].revents};
  }
}

}  // namespace nimbat::py
