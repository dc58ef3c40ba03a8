// SCRAM-SHA-256 without Python: the primitives against published vectors, SASLprep, stored
// credentials, and the server conversation against a client computed here.
#include <gtest/gtest.h>

#include "bindings/wire/auth/scram.h"
#include "bson/base64.h"
#include "scram_test_client.h"

namespace nimbat::wire {
namespace {

using testing::TestClient;
using testing::unbase64;

// The span borrows the characters of text and copies nothing, so the text must outlive each use of
// the result.
std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Writes two lower-case digits per byte, high nibble first, so 0xba becomes "ba" and digests
// compare directly with vectors in their usual printed form.
std::string hex(std::span<const uint8_t> bytes) {
  std::string out;
  constexpr char HEX[] = "0123456789abcdef";
  for (uint8_t b : bytes) {
    out += HEX[b >> 4];
    out += HEX[b & 15];
  }
  return out;
}

// RFC 7677, section 3: user "user", password "pencil".
constexpr std::string_view RFC_CLIENT_FIRST = "n,,n=user,r=rOprNGfwEbeRWgbNEkqO";
// Only the server's half of the nonce. The conversation puts the client's r= value in front of it,
// which gives the r= of RFC_SERVER_FIRST.
constexpr std::string_view RFC_SERVER_NONCE = "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
// Base64 text as it travels in s=; key derivation needs the raw bytes, hence unbase64 in
// rfc_conversation.
constexpr std::string_view RFC_SALT = "W22ZaJ0SNY7soEsUEjb6gQ==";
constexpr std::string_view RFC_SERVER_FIRST =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
// "biws" is base64 for "n,,", the header that opens RFC_CLIENT_FIRST. The proof in p= covers
// everything before it, so changing any character here invalidates it.
constexpr std::string_view RFC_CLIENT_FINAL =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
    "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
constexpr std::string_view RFC_SERVER_FINAL = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

// Replays the server's first step with a fixed nonce in place of a random one, since the RFC's
// proof and signature hold for that nonce alone. Passing false for verifiable makes the same
// conversation a decoy.
ScramConversation rfc_conversation(bool verifiable = true) {
  const ScramCredentials credentials = derive_credentials("pencil", unbase64(RFC_SALT), 4096);
  auto conversation = start_conversation_with_nonce(RFC_CLIENT_FIRST, "user", "admin", credentials,
                                                    verifiable, RFC_SERVER_NONCE);
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is only recorded
  // here and the caller then gets an empty conversation.
  EXPECT_TRUE(conversation);
  return std::move(conversation).value_or(ScramConversation{});
}

// Client and server are each held to the RFC's text and not just to each other, so a mistake
// common to both sides cannot cancel out.
TEST(ScramPrimitives, ReproduceTheRfc7677Exchange) {
  // The client's proof through our primitives.
  TestClient client{"pencil", std::string(RFC_CLIENT_FIRST.substr(3))};
  // This call must come before expected_server_final(), which takes no arguments: the salt, count
  // and full nonce reach the client only through this message.
  EXPECT_EQ(client.final_message(RFC_SERVER_FIRST), RFC_CLIENT_FINAL);
  EXPECT_EQ(client.expected_server_final(), RFC_SERVER_FINAL);

  // The server's side: the same server-first, and the RFC's signature for the RFC's proof.
  const ScramConversation conversation = rfc_conversation();
  EXPECT_EQ(conversation.server_first, RFC_SERVER_FIRST);
  // The bare message leaves out the "n,," header. It is the first part of the AuthMessage that
  // both sides sign, so it has to match the client's text byte for byte.
  EXPECT_EQ(conversation.client_first_bare, "n=user,r=rOprNGfwEbeRWgbNEkqO");
  auto server_final = finish_conversation(conversation, RFC_CLIENT_FINAL);
  ASSERT_TRUE(server_final) << server_final.error();
  EXPECT_EQ(*server_final, RFC_SERVER_FINAL);
}

TEST(ScramPrimitives, MatchPublishedDigestVectors) {
  EXPECT_EQ(hex(sha256_digest(as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(hex(hmac_sha256(as_bytes("Jefe"), "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A password longer than the HMAC block keys it through its digest, as any HMAC client does.
  const std::string long_password(100, 'x');
  // HMAC-SHA-256 replaces a key longer than its 64-byte block by the key's digest. At 100
  // characters the password is over that limit, so the password and its 32-byte digest must give
  // the same result.
  const ScramKey digest = sha256_digest(as_bytes(long_password));
  // Built from iterators because a digest may contain zero bytes, which would cut short a string
  // made from a plain char pointer.
  const std::string digest_text(digest.begin(), digest.end());
  const std::vector<uint8_t> salt = {1, 2, 3};
  // Two iterations are the fewest that reach the chained step, where the second HMAC takes the
  // first one's output and is XORed into it.
  EXPECT_EQ(salted_password(long_password, salt, 2), salted_password(digest_text, salt, 2));
}

TEST(ScramPrimitives, ConstantTimeEqualityComparesLengthsAndBytes) {
  // c differs from a in the last byte only, and d is a prefix of a, so stopping early or comparing
  // just the common length would wrongly report equality.
  const std::vector<uint8_t> a = {1, 2, 3}, b = {1, 2, 3}, c = {1, 2, 4}, d = {1, 2};
  EXPECT_TRUE(equal_in_constant_time(a, b));
  EXPECT_FALSE(equal_in_constant_time(a, c));
  EXPECT_FALSE(equal_in_constant_time(a, d));
}

TEST(Saslprep, FollowsTheRfc4013Examples) {
  struct Case {
    std::string_view in;
    std::string_view out;  // empty with an error
    // An empty error marks a success. The output cannot serve for that, as the empty string is
    // itself valid input and prepares to an empty string.
    std::string_view error;
  };
  // Right-to-left text must both begin and end with a right-to-left character, so U+0627 followed
  // by the digit 1 is refused. The byte 0xff cannot occur anywhere in UTF-8.
  const Case cases[] = {
      {"I\u00adX", "IX", ""},  // soft hyphen mapped to nothing
      {"user", "user", ""},
      {"USER", "USER", ""},     // no case folding
      {"\u00aa", "a", ""},      // NFKC
      {"\u2168", "IX", ""},     // NFKC
      {"a\u00a0b", "a b", ""},  // non-ASCII space mapped to space
      {"", "", ""},
      {"\u0007", "", "prohibited character"},
      {"\u0627\u0031", "", "mixed or misplaced right-to-left characters"},
      {"\xff", "", "invalid UTF-8"},
  };
  for (const Case& c : cases) {
    auto prepared = saslprep(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(prepared) << c.in << ": " << prepared.error();
      EXPECT_EQ(*prepared, c.out) << c.in;
    } else {
      ASSERT_FALSE(prepared) << c.in;
      EXPECT_EQ(prepared.error(), c.error) << c.in;
    }
  }
}

TEST(ScramCredentials, NewCredentialsAreSaltedAndRecomputableFromTheStoredSalt) {
  auto first = new_stored_credentials("secret");
  auto second = new_stored_credentials("secret");
  ASSERT_TRUE(first && second);
  // These are lengths of base64 text, not of raw bytes: a 32-byte key takes 43 symbols and one
  // '=', which makes 44.
  EXPECT_EQ(first->salt.size(), 32u);
  EXPECT_EQ(first->stored_key.size(), 44u);
  EXPECT_EQ(first->server_key.size(), 44u);
  EXPECT_EQ(first->iteration_count, SCRAM_ITERATIONS);
  EXPECT_NE(first->salt, second->salt);
  EXPECT_NE(first->stored_key, second->stored_key);

  auto decoded = decode_stored_credentials(*first);
  ASSERT_TRUE(decoded) << decoded.error();
  // The count is written out, so a change to SCRAM_ITERATIONS makes the keys below differ until
  // this number is changed too.
  const ScramCredentials again = derive_credentials("secret", decoded->salt, 15000);
  EXPECT_EQ(again.stored_key, decoded->stored_key);
  EXPECT_EQ(again.server_key, decoded->server_key);
}

TEST(ScramCredentials, DecodingRefusesNonCanonicalBase64AndWrongKeyLengths) {
  const std::string key = bson::base64_encode(std::vector<uint8_t>(32, 7));
  // 31 bytes also encode to 44 characters, ending in "==" instead of "=", so the wrong length
  // shows only after decoding.
  const std::string short_key = bson::base64_encode(std::vector<uint8_t>(31, 7));
  struct Case {
    StoredScramText stored;
    std::string_view error;  // empty when accepted
  };
  // The key's text ends in "Bwc=". Cutting it to 43 characters drops the '='. Putting 'H' (000111)
  // in place of 'c' (011100) sets the two low bits that no byte uses, so a second spelling of a
  // key is refused.
  const Case cases[] = {
      {{"c2FsdA==", key, key, 4096}, ""},
      {{"", key, key, 0}, ""},  // any salt length and count, as stored
      {{"c2FsdA", key, key, 1}, "invalid salt base64: length 6 is not a multiple of 4"},
      {{"c2FsdA==", key.substr(0, 43), key, 1},
       "invalid storedKey base64: length 43 is not a multiple of 4"},
      {{"c2FsdA==", key.substr(0, 42) + "H=", key, 1},
       "invalid storedKey base64: non-zero unused bits in the last symbol"},
      {{"c2FsdA==", key, "*" + key.substr(1), 1},
       "invalid serverKey base64: invalid symbol '*' at offset 0"},
      {{"c2FsdA==", short_key, key, 1}, "stored/server key must be 32 bytes"},
      {{"c2FsdA==", key, short_key, 1}, "stored/server key must be 32 bytes"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_stored_credentials(c.stored);
    if (c.error.empty()) {
      EXPECT_TRUE(decoded) << decoded.error();
    } else {
      ASSERT_FALSE(decoded) << c.error;
      EXPECT_EQ(decoded.error(), c.error);
    }
  }
}

TEST(ScramConversation, ClientFirstMessageFaults) {
  struct Case {
    std::string_view payload;
    std::string_view result;  // the user name, or the error
    // Kept apart from result because an empty user name, as in "n=", is accepted.
    bool ok;
  };
  // For a repeated n= the first one counts, the opposite of r= further down. The escapes =2C and
  // =3D stand for ',' and '=' and are taken in upper case only. 0xc3 opens a two-byte sequence
  // that '(' cannot complete, and this is reported ahead of the bad header.
  const Case cases[] = {
      {"n,,n=user,r=abc", "user", true},
      {"n,,r=abc,n=first,n=second", "first", true},
      {"n,,n=a=2Cb=3Dc,r=abc", "a,b=c", true},  // RFC 5802 escapes as drivers send them
      {"n,,n=,r=abc", "", true},
      {"n,,n=a=2c,r=abc", "invalid escape in n= (username) of client-first-message", false},
      {"n,,n=a=,r=abc", "invalid escape in n= (username) of client-first-message", false},
      {"\xc3(n,,n=user", "invalid UTF-8 in client-first-message", false},
      {"p=tls-unique,,n=user,r=abc", "channel binding not supported: p=tls-unique,,n=user,r=abc",
       false},
      {"y,,n=user,r=abc", "invalid gs2-header in client-first-message", false},
      {"n,a=admin,n=user,r=abc", "invalid gs2-header in client-first-message", false},
      {"", "invalid gs2-header in client-first-message", false},
      {"n,,r=abc", "missing n= (username) in client-first-message", false},
  };
  for (const Case& c : cases) {
    auto user = client_first_user_name(c.payload);
    ASSERT_EQ(user.has_value(), c.ok) << c.payload;
    // The assertion above has matched has_value() to c.ok, so this reads the side that is present.
    EXPECT_EQ(c.ok ? *user : user.error(), c.result) << c.payload;
  }
  // Empty credentials will do, since both messages below are judged by their nonce and no proof is
  // checked.
  ScramCredentials credentials;
  auto missing_nonce = start_conversation("n,,n=user", "user", "admin", credentials, true);
  ASSERT_FALSE(missing_nonce);
  EXPECT_EQ(missing_nonce.error(), "missing r= (nonce) in client-first-message");
  // The last r= counts; an empty client nonce is allowed.
  auto last =
      start_conversation_with_nonce("n,,n=u,r=one,r=", "u", "admin", credentials, true, "S");
  ASSERT_TRUE(last);
  // An empty client part plus "S" gives "S"; had the first r= been used, this would be "oneS".
  EXPECT_EQ(last->nonce, "S");
}

TEST(ScramConversation, ServerNoncesAreFresh) {
  // One iteration keeps this cheap; the keys have no bearing on the nonces compared here.
  const ScramCredentials credentials = derive_credentials("pencil", unbase64(RFC_SALT), 1);
  auto a = start_conversation(RFC_CLIENT_FIRST, "user", "admin", credentials, true);
  auto b = start_conversation(RFC_CLIENT_FIRST, "user", "admin", credentials, true);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_TRUE(a->nonce.starts_with("rOprNGfwEbeRWgbNEkqO"));
  // 20 client characters and 32 from the server, 52 in all.
  EXPECT_EQ(a->nonce.size(), std::string_view("rOprNGfwEbeRWgbNEkqO").size() + 32);
}

TEST(ScramConversation, FullExchangeWithTheTestClient) {
  struct Case {
    std::string_view stored;
    std::string_view tried;
    bool ok;
  };
  // An empty password is a password like others: it matches itself, but not a single space.
  const Case cases[] = {
      {"correct horse", "correct horse", true},
      {"correct horse", "wrong horse", false},
      {"", "", true},
      {"", " ", false},
  };
  for (const Case& c : cases) {
    auto stored = new_stored_credentials(c.stored);
    ASSERT_TRUE(stored);
    auto credentials = decode_stored_credentials(*stored);
    ASSERT_TRUE(credentials);
    TestClient client{std::string(c.tried), "n=alice,r=clientnonce"};
    auto conversation =
        start_conversation("n,," + client.client_first_bare, "alice", "admin", *credentials, true);
    ASSERT_TRUE(conversation);
    EXPECT_TRUE(conversation->server_first.ends_with(",i=15000"));
    // The client computes its proof from the salt, count and nonce in server_first, so the
    // conversation has to be started first.
    auto final_reply =
        finish_conversation(*conversation, client.final_message(conversation->server_first));
    if (c.ok) {
      ASSERT_TRUE(final_reply) << final_reply.error();
      // The signature proves to the client that the server holds its keys, so it must equal the
      // one the client worked out by itself.
      EXPECT_EQ(*final_reply, client.expected_server_final());
    } else {
      ASSERT_FALSE(final_reply);
      EXPECT_EQ(final_reply.error(), "authentication failed");
    }
  }
}

TEST(ScramConversation, ClientFinalMessageFaults) {
  // One conversation serves all the cases because finishing it leaves it unchanged.
  const ScramConversation conversation = rfc_conversation();
  const std::string nonce = conversation.nonce;
  const std::string proof = "dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
  // Well-formed base64 of 31 bytes, so it passes decoding and fails on its length.
  const std::string short_proof = bson::base64_encode(std::vector<uint8_t>(31, 1));
  struct Case {
    std::string payload;
    std::string_view reason;
  };
  // Each row starts from the RFC's valid message and breaks one thing, so the reason names that
  // fault. With "x" added, the nonce still begins correctly, which shows that a matching prefix is
  // not enough. "eSws" is base64 for "y,,", where the conversation began with "n,,".
  const Case cases[] = {
      {"c=biws,r=" + nonce + ",p=" + proof + "\xff", "invalid UTF-8 in client-final-message"},
      {"r=" + nonce + ",p=" + proof, "missing c= in client-final-message"},
      {"c=biws,p=" + proof, "missing r= in client-final-message"},
      {"c=biws,r=" + nonce, "missing p= in client-final-message"},
      {"c=biws,r=" + nonce + "x,p=" + proof, "nonce mismatch"},
      {"c=biws,r=other,p=" + proof, "nonce mismatch"},
      {"p=" + proof + ",c=biws,r=" + nonce, "malformed client-final-message"},
      {"c=biws,r=" + nonce + ",p=" + proof.substr(0, 43), "invalid base64 in client proof"},
      {"c=biws,r=" + nonce + ",p=" + short_proof, "client proof wrong length"},
      // A proof for another channel binding text: AuthMessage differs.
      {"c=eSws,r=" + nonce + ",p=" + proof, "authentication failed"},
      // Replaying the server's own first message.
      {conversation.server_first, "missing c= in client-final-message"},
  };
  for (const Case& c : cases) {
    auto result = finish_conversation(conversation, c.payload);
    ASSERT_FALSE(result) << c.payload;
    EXPECT_EQ(result.error(), c.reason) << c.payload;
  }
}

TEST(ScramConversation, ADecoyNeverVerifiesAndKeepsItsSaltPerName) {
  // Even the right proof fails when the conversation is a decoy.
  auto result = finish_conversation(rfc_conversation(false), RFC_CLIENT_FINAL);
  ASSERT_FALSE(result);
  // The same text as for a wrong password, so the refusal does not tell a client that it met a
  // decoy.
  EXPECT_EQ(result.error(), "authentication failed");

  auto first = decoy_credentials("admin.ghost");
  auto again = decoy_credentials("admin.ghost");
  auto other = decoy_credentials("admin.spook");
  ASSERT_TRUE(first && again && other);
  // A salt that changed between attempts for one name would give the decoy away, as a stored
  // account keeps its salt.
  EXPECT_EQ(first->salt, again->salt);
  EXPECT_NE(first->salt, other->salt);
  // Counted in raw bytes here, unlike the base64 salt of stored credentials. Size and iteration
  // count both show in the server's first message, so they have to look like a real account's.
  EXPECT_EQ(first->salt.size(), SCRAM_SALT_SIZE);
  EXPECT_EQ(first->iteration_count, SCRAM_ITERATIONS);
}

}  // namespace
}  // namespace nimbat::wire
