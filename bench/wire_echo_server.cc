// The floor for the wire-server benchmark: a loopback server that frames MongoDB wire messages
// exactly as nimbat's server does (declared length checked, whole message read, OP_MSG / OP_QUERY
// decoded with the same codec) but answers from canned replies instead of running a command: the
// handshake reply for hello / isMaster, one document for find, {ok: 1} for anything else.
//
// Usage: wire_echo_server PORT   (listens on 127.0.0.1; prints "ready" once listening)
// One thread per connection with blocking sockets: the least work a reply can cost here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bindings/wire/codec/message.h"
#include "bson/codec.h"

namespace {

using namespace nimbat;

// `value()` takes the encoding as successful; that fits here because the documents passed in are
// the small fixed ones built below.
std::vector<uint8_t> encoded(const bson::Document& doc) { return bson::encode(doc).value(); }

// The limits and wire version range in this document are what a client negotiates against, so
// changing one can change how the client talks to the server for the rest of the connection.
std::vector<uint8_t> hello_reply() {
  bson::Document doc;
  doc.append("ismaster", bson::Value(true));
  doc.append("isWritablePrimary", bson::Value(true));
  doc.append("maxBsonObjectSize", bson::Value(int32_t{16777216}));
  doc.append("maxMessageSizeBytes", bson::Value(int32_t{50331648}));
  doc.append("maxWriteBatchSize", bson::Value(int32_t{100000}));
  doc.append("localTime", bson::Value(bson::DateTime{0}));
  doc.append("logicalSessionTimeoutMinutes", bson::Value(int32_t{30}));
  doc.append("connectionId", bson::Value(int32_t{1}));
  doc.append("minWireVersion", bson::Value(int32_t{0}));
  doc.append("maxWireVersion", bson::Value(int32_t{21}));
  doc.append("readOnly", bson::Value(false));
  doc.append("helloOk", bson::Value(true));
  doc.append("ok", bson::Value(1.0));
  return encoded(doc);
}

std::vector<uint8_t> find_reply() {
  bson::Document found;
  found.append("_id", bson::Value(int32_t{1}));
  found.append("name", bson::Value("canned"));
  bson::Array batch;
  batch.push_back(bson::Value(found));
  bson::Document cursor;
  // A cursor id of 0 tells the client that the first batch is also the last, so it sends no
  // getMore, which would only get the plain ok reply.
  cursor.append("id", bson::Value(int64_t{0}));
  cursor.append("ns", bson::Value("bench.docs"));
  cursor.append("firstBatch", bson::Value(batch));
  bson::Document doc;
  doc.append("cursor", bson::Value(cursor));
  doc.append("ok", bson::Value(1.0));
  return encoded(doc);
}

std::vector<uint8_t> ok_reply() {
  bson::Document doc;
  doc.append("ok", bson::Value(1.0));
  return encoded(doc);
}

// The member initializers encode each reply once, when the object is built, so no request pays for
// BSON encoding of its answer.
struct Canned {
  std::vector<uint8_t> hello = hello_reply();
  std::vector<uint8_t> find = find_reply();
  std::vector<uint8_t> ok = ok_reply();

  // Returns a reference into this object rather than a copy, so the object has to outlive every
  // use of the result.
  const std::vector<uint8_t>& for_command(wire::Bytes body) const {
    // The first key of the body: after the int32 length, a kind byte, then the C string.
    const char* key = reinterpret_cast<const char*>(body.data() + 5);
    // `strnlen` stops at the end of the body, so a key without its NUL is not read past the
    // buffer. For {find: "docs"}, bytes 0 to 3 are the length, byte 4 the type, and the name
    // starts at byte 5.
    const std::string_view name(key, strnlen(key, body.size() - 5));
    if (name == "hello" || name == "isMaster" || name == "ismaster") return hello;
    if (name == "find") return find;
    return ok;
  }
};

// `recv` may deliver fewer bytes than asked, hence the loop: for n = 100 and a first read of 60,
// it continues at p + 60 for 40 more. A closed peer (0) and an error (negative) both give false.
bool read_exactly(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t got = recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool write_all(int fd, const std::vector<uint8_t>& data) {
  size_t done = 0;
  while (done < data.size()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, whose
    // default action ends the whole process and not just this connection.
    const ssize_t sent = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

void serve(int fd, const Canned& canned) {
  const int one = 1;
  // Turns off Nagle's algorithm, which could hold back a small reply and add its delay to the
  // measured latency.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<uint8_t> message;
  int32_t reply_id = 1;
  for (;;) {
    uint8_t prefix[4];
    if (!read_exactly(fd, prefix, 4)) break;
    const uint32_t length = wire::load_u32(prefix);
    // The declared length counts the header and its own four bytes. It is checked before the
    // resize, so an absurd value allocates nothing and `length - 4` below cannot wrap.
    if (length < wire::HEADER_SIZE || length > wire::MAX_MESSAGE_SIZE) break;
    message.resize(length);
    std::memcpy(message.data(), prefix, 4);
    if (!read_exactly(fd, message.data() + 4, length - 4)) break;
    const wire::Bytes bytes(message.data(), message.size());
    std::vector<uint8_t> reply;
    if (auto msg = wire::decode_op_msg(bytes); msg && msg->body) {
      // The sender of a message with this flag expects no answer; a reply here would be taken for
      // the answer to its next request.
      if (msg->flag_bits & wire::FLAG_MORE_TO_COME) continue;
      reply = wire::encode_op_msg(reply_id++, msg->header.request_id,
                                  canned.for_command(*msg->body), false)
                  .value();
    } else if (auto query = wire::decode_op_query(bytes)) {
      // Every OP_QUERY gets the handshake document, whatever it asks for.
      const wire::Bytes docs[] = {canned.hello};
      reply = wire::encode_op_reply(reply_id++, query->header.request_id, docs, 0, 0, 0).value();
    } else {
      break;
    }
    if (!write_all(fd, reply)) break;
  }
  // Every exit from the loop ends here; this thread is the only owner of the socket.
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 128) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("ready\n");
  // Stdout is usually fully buffered when it is a pipe, so without the flush a parent process
  // waiting for the line would not see it.
  std::fflush(stdout);
  // Static, so it outlives the detached threads that hold a reference to it; they share it without
  // a lock because it is const. Clients that connect while it is being built wait in the listen
  // backlog.
  static const Canned canned;
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread(serve, fd, std::cref(canned)).detach();
  }
}
