/*
 * Runs the server side of SCRAM-SHA-256, with OpenSSL for the cryptography and ICU for text
 * preparation. For a new password, saslprep's output goes into new_stored_credentials, which salts
 * it, derives the two keys and encodes them as base64. At login the payload passes through
 * client_first_user_name, then start_conversation builds the challenge from decoded or decoy
 * credentials, and finish_conversation checks the proof against the state that challenge left
 * behind. That order matters, since start_conversation drops the three header bytes without
 * looking at them. State shared between calls is limited to the ICU profile and the decoy secret,
 * both function-local statics.
 */
#include "bindings/wire/auth/scram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unicode/usprep.h>
#include <unicode/ustring.h>

#include <climits>
#include <mutex>
#include <new>
#include <optional>

#include "bson/base64.h"

namespace nimbat::wire {
namespace {

// The labels are part of the protocol: clients hash the same bytes, so changing one would break
// logins and invalidate keys already stored.
constexpr std::string_view CLIENT_KEY_MESSAGE = "Client Key";
constexpr std::string_view SERVER_KEY_MESSAGE = "Server Key";

std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The one-shot digests of OpenSSL fail only when they cannot allocate.
void require(bool ok) {
  if (!ok) throw std::bad_alloc();
}

// The OpenSSL and ICU calls below take lengths as int. A size of 2147483648 would turn negative in
// the cast, so it is refused with the same exception as a failed allocation.
int checked_int(size_t size) {
  if (size > static_cast<size_t>(INT_MAX)) throw std::bad_alloc();
  return static_cast<int>(size);
}

// Zeroes a secret when it goes out of scope.
struct Wiped {
  ScramKey key{};
  // A plain memset of an object about to die may be optimised away; OPENSSL_cleanse is not.
  ~Wiped() { OPENSSL_cleanse(key.data(), key.size()); }
};

// The parts of a comma-separated attribute list.
std::vector<std::string_view> split_attributes(std::string_view text) {
  // The parts are views into `text`, so they are valid only as long as the caller's buffer.
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    // Without a further comma, npos serves as the count and takes the rest. Empty parts are kept:
    // "a,,b" gives "a", "" and "b", and an empty text gives one empty part.
    parts.push_back(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return parts;
    start = comma + 1;
  }
}

// The value after `prefix` ("n=", "r=" ...) of the first or last part that starts with it.
std::optional<std::string_view> attribute(const std::vector<std::string_view>& parts,
                                          std::string_view prefix, bool last) {
  // Nothing found differs from an empty value: a part "r=" yields an empty view, not nullopt. For
  // the parts "r=a" and "r=b", `last` false gives "a" and `last` true gives "b".
  std::optional<std::string_view> found;
  for (std::string_view part : parts) {
    if (!part.starts_with(prefix)) continue;
    found = part.substr(prefix.size());
    if (!last) break;
  }
  return found;
}

bool valid_utf8(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the length goes with it
  u_strFromUTF8(nullptr, 0, &length, text.data(), checked_int(text.size()), &status);
  // The call has no destination and only measures. Overflow therefore means that the text was
  // decoded and merely had nowhere to go, which counts as valid; malformed input reports another
  // error.
  return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status);
}

// RFC 5802 escapes in a user name: "=2C" is ',' and "=3D" is '='; any other '=' is malformed.
std::optional<std::string> unescape_user_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '=') {
      out += name[i];
      continue;
    }
    // substr stops at the end of the name, so a cut-off escape such as "a=2" compares as "=2" and
    // is refused. The comparison is case-sensitive: "=2c" is refused too.
    const std::string_view escape = name.substr(i, 3);
    if (escape == "=2C") {
      out += ',';
    } else if (escape == "=3D") {
      out += '=';
    } else {
      return std::nullopt;
    }
    // Together with the loop's own step this passes the three bytes of the escape. Decoded output
    // is not scanned again, so "=3D2C" becomes "=2C" and not a comma.
    i += 2;
  }
  return out;
}

std::string stringprep_fault(UErrorCode status) {
  switch (status) {
    case U_STRINGPREP_PROHIBITED_ERROR:
      return "prohibited character";
    case U_STRINGPREP_UNASSIGNED_ERROR:
      return "unassigned code point";
    case U_STRINGPREP_CHECK_BIDI_ERROR:
      return "mixed or misplaced right-to-left characters";
    // These two come from the UTF-8 and UTF-16 conversions around the preparation, the cases above
    // from the preparation itself.
    case U_INVALID_CHAR_FOUND:
    case U_ILLEGAL_CHAR_FOUND:
      return "invalid UTF-8";
    default:
      return u_errorName(status);
  }
}

const UStringPrepProfile* saslprep_profile(UErrorCode& status) {
  // Opened once and kept: ICU shares the profile data between threads.
  static UErrorCode open_status = U_ZERO_ERROR;
  // Initialisation of a local static runs once even with concurrent callers. A failure is kept as
  // well: open_status holds it, and later calls report it again without another attempt to open.
  static UStringPrepProfile* const profile =
      usprep_openByType(USPREP_RFC4013_SASLPREP, &open_status);
  status = open_status;
  return profile;
}

}  // namespace

ScramKey sha256_digest(std::span<const uint8_t> data) {
  // Left uninitialised on purpose: require throws unless OpenSSL reports success and a full 32
  // bytes, so no partly filled key is returned.
  ScramKey out;
  unsigned int size = 0;
  require(EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr) == 1 &&
          size == out.size());
  return out;
}

ScramKey hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  ScramKey out;
  unsigned int size = 0;
  require(HMAC(EVP_sha256(), key.data(), checked_int(key.size()), message.data(), message.size(),
               out.data(), &size) != nullptr &&
          size == out.size());
  return out;
}

// The text is hashed as its bare bytes, with no terminator.
ScramKey hmac_sha256(std::span<const uint8_t> key, std::string_view message) {
  return hmac_sha256(key, as_bytes(message));
}

ScramKey salted_password(std::string_view password, std::span<const uint8_t> salt,
                         uint32_t iterations) {
  // OpenSSL takes the iteration count as an int, so a larger one is clamped to INT_MAX instead of
  // turning negative; 15000 passes unchanged.
  ScramKey out;
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the length goes with it
  require(PKCS5_PBKDF2_HMAC(password.data(), checked_int(password.size()), salt.data(),
                            checked_int(salt.size()),
                            static_cast<int>(std::min<uint32_t>(iterations, INT_MAX)), EVP_sha256(),
                            checked_int(out.size()), out.data()) == 1);
  return out;
}

Status<std::string> fill_random(std::span<uint8_t> out) {
  if (out.empty()) return {};
  // RAND_bytes may report failure as 0 or as -1, so anything other than 1 counts as one. The
  // contents of `out` must not be used then.
  if (RAND_bytes(out.data(), checked_int(out.size())) != 1) {
    return fail(std::string("the random source failed"));
  }
  return {};
}

bool equal_in_constant_time(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Unlike memcmp, CRYPTO_memcmp does not stop at the first difference, so its duration does not
  // tell how many leading bytes agree.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The text goes from UTF-8 to UTF-16, through the profile, and back to UTF-8. Each stage calls ICU
// twice, first for the size and then to fill a buffer of exactly that size. For "a", a soft hyphen
// and "b", 4 bytes become 3 UTF-16 units, the profile drops the hyphen and leaves 2, and the
// result is the 2 bytes "ab".
Result<std::string, std::string> saslprep(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const UStringPrepProfile* profile = saslprep_profile(status);
  if (U_FAILURE(status)) return fail("SASLprep unavailable: " + std::string(u_errorName(status)));

  int32_t wide_length = 0;
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the length goes with it
  u_strFromUTF8(nullptr, 0, &wide_length, text.data(), checked_int(text.size()), &status);
  // Overflow is the expected outcome of a size query; only other failures concern the text.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return fail(stringprep_fault(status));
  std::u16string wide(static_cast<size_t>(wide_length), u'\0');
  // The reset is required: ICU functions return at once when handed a failed status, and the size
  // query normally leaves the overflow error there.
  status = U_ZERO_ERROR;
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the length goes with it
  u_strFromUTF8(wide.data(), wide_length, nullptr, text.data(), checked_int(text.size()), &status);
  // The buffer has no room for a terminator, which ICU reports as a warning; U_FAILURE does not
  // count warnings.
  if (U_FAILURE(status)) return fail(stringprep_fault(status));

  // Preparing can grow the text (a character may map to several); ask ICU for the size first.
  status = U_ZERO_ERROR;
  const int32_t prepared_length =
      usprep_prepare(const_cast<UStringPrepProfile*>(profile), wide.data(), wide_length, nullptr, 0,
                     USPREP_DEFAULT, nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return fail(stringprep_fault(status));
  std::u16string prepared(static_cast<size_t>(prepared_length), u'\0');
  status = U_ZERO_ERROR;
  usprep_prepare(const_cast<UStringPrepProfile*>(profile), wide.data(), wide_length,
                 prepared.data(), prepared_length, USPREP_DEFAULT, nullptr, &status);
  if (U_FAILURE(status)) return fail(stringprep_fault(status));

  int32_t utf8_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &utf8_length, prepared.data(), prepared_length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return fail(stringprep_fault(status));
  std::string out(static_cast<size_t>(utf8_length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), utf8_length, nullptr, prepared.data(), prepared_length, &status);
  if (U_FAILURE(status)) return fail(stringprep_fault(status));
  return out;
}

// ---- stored credentials -------------------------------------------------------------------------

ScramCredentials derive_credentials(std::string_view prepared_password,
                                    std::span<const uint8_t> salt, uint32_t iterations) {
  ScramCredentials out;
  out.salt.assign(salt.begin(), salt.end());
  out.iteration_count = iterations;
  // SaltedPassword and ClientKey are secrets equivalent to the password: wiped, never kept.
  Wiped salted{salted_password(prepared_password, salt, iterations)};
  // Both keys come from the one salted password, told apart by their labels. Only the hash of the
  // client key is stored, enough for finish_conversation to recognise the key a proof reveals.
  Wiped client_key{hmac_sha256(salted.key, CLIENT_KEY_MESSAGE)};
  out.stored_key = sha256_digest(client_key.key);
  out.server_key = hmac_sha256(salted.key, SERVER_KEY_MESSAGE);
  return out;
}

StoredScramText encode_credentials(const ScramCredentials& credentials) {
  // The values follow the field order of StoredScramText. Three of them are strings, so a swap
  // would compile without complaint.
  return {bson::base64_encode(credentials.salt), bson::base64_encode(credentials.stored_key),
          bson::base64_encode(credentials.server_key), credentials.iteration_count};
}

Result<StoredScramText, std::string> new_stored_credentials(std::string_view prepared_password) {
  // Uninitialised until fill_random succeeds, hence the return before any use on failure.
  std::array<uint8_t, SCRAM_SALT_SIZE> salt;
  if (!fill_random(salt))
    return fail(std::string("CSPRNG unavailable — cannot generate secure salt"));
  return encode_credentials(derive_credentials(prepared_password, salt, SCRAM_ITERATIONS));
}

Result<ScramCredentials, std::string> decode_stored_credentials(const StoredScramText& stored) {
  auto salt = bson::base64_decode_canonical(stored.salt);
  if (!salt) return fail("invalid salt base64: " + salt.error());
  auto stored_key = bson::base64_decode_canonical(stored.stored_key);
  if (!stored_key) return fail("invalid storedKey base64: " + stored_key.error());
  auto server_key = bson::base64_decode_canonical(stored.server_key);
  if (!server_key) return fail("invalid serverKey base64: " + server_key.error());
  // The copies below write into fixed 32-byte arrays, so the lengths must be settled first. The
  // salt goes into a vector and needs no such check.
  if (stored_key->size() != SCRAM_KEY_SIZE || server_key->size() != SCRAM_KEY_SIZE) {
    return fail(std::string("stored/server key must be 32 bytes"));
  }
  ScramCredentials out;
  out.salt = std::move(*salt);
  std::copy(stored_key->begin(), stored_key->end(), out.stored_key.begin());
  std::copy(server_key->begin(), server_key->end(), out.server_key.begin());
  out.iteration_count = stored.iteration_count;
  return out;
}

// ---- the server conversation --------------------------------------------------------------------

Result<std::string, std::string> client_first_user_name(std::string_view payload) {
  if (!valid_utf8(payload)) return fail(std::string("invalid UTF-8 in client-first-message"));
  // Tested ahead of the general header check so that a client asking for channel binding gets the
  // more specific error.
  if (payload.starts_with("p=")) {
    return fail("channel binding not supported: p=" + std::string(payload.substr(2)));
  }
  // Nothing but this exact header passes: "y,," and a header naming an authorization identity,
  // such as "n,a=bob,", are refused.
  if (!payload.starts_with("n,,")) {
    return fail(std::string("invalid gs2-header in client-first-message"));
  }
  // Splitting comes before unescaping, since an escaped comma belongs to the name.
  // "n,,n=a=2Cb,r=xyz" splits into "n=a=2Cb" and "r=xyz", and the user name becomes "a,b".
  auto name = attribute(split_attributes(payload.substr(3)), "n=", false);
  if (!name) return fail(std::string("missing n= (username) in client-first-message"));
  auto unescaped = unescape_user_name(*name);
  if (!unescaped)
    return fail(std::string("invalid escape in n= (username) of client-first-message"));
  return std::move(*unescaped);
}

Result<ScramCredentials, std::string> decoy_credentials(std::string_view key) {
  // A secret drawn once per process keys the decoy salts: stable for one name across attempts, as
  // a real user's salt is, and not computable by a client.
  static std::mutex mutex;
  static std::optional<ScramKey> secret;
  // A copy taken under the lock, so that the HMAC below runs outside it.
  ScramKey key_secret;
  {
    std::lock_guard lock(mutex);
    if (!secret) {
      ScramKey drawn;
      if (!fill_random(drawn)) {
        // `secret` is still empty here, so the next call draws again.
        return fail(std::string("CSPRNG unavailable — cannot generate secure nonce"));
      }
      secret = drawn;
    }
    key_secret = *secret;
  }
  const ScramKey mac = hmac_sha256(key_secret, key);
  ScramCredentials out;
  // The first 24 of the 32 MAC bytes, to match the length of a newly generated salt.
  out.salt.assign(mac.begin(), mac.begin() + SCRAM_SALT_SIZE);
  // Salt and count are the two values the server-first message shows, so only they are filled in.
  // The refusal rests on `verifiable`, so a conversation using these credentials has to be started
  // with it false.
  out.iteration_count = SCRAM_ITERATIONS;
  return out;
}

Result<ScramConversation, std::string> start_conversation_with_nonce(
    std::string_view payload, std::string user, std::string db, const ScramCredentials& credentials,
    bool verifiable, std::string_view server_nonce) {
  // The min keeps substr from throwing on a payload shorter than three bytes. The rest is kept
  // unparsed, escapes included, because the client signs these exact bytes.
  const std::string_view bare = payload.substr(std::min<size_t>(3, payload.size()));
  auto client_nonce = attribute(split_attributes(bare), "r=", true);
  if (!client_nonce) return fail(std::string("missing r= (nonce) in client-first-message"));
  ScramConversation conversation;
  conversation.user = std::move(user);
  conversation.db = std::move(db);
  // For the client nonce "abc" and the server nonce "XYZ" this is "abcXYZ", and the message below
  // starts "r=abcXYZ,s=" and ends ",i=15000" with the default count.
  conversation.nonce = std::string(*client_nonce) + std::string(server_nonce);
  conversation.client_first_bare = std::string(bare);
  // Kept as sent, since finish_conversation puts the same bytes into the signed text; rebuilding
  // it differently there would make valid proofs fail.
  conversation.server_first = "r=" + conversation.nonce +
                              ",s=" + bson::base64_encode(credentials.salt) +
                              ",i=" + std::to_string(credentials.iteration_count);
  conversation.stored_key = credentials.stored_key;
  conversation.server_key = credentials.server_key;
  conversation.verifiable = verifiable;
  return conversation;
}

Result<ScramConversation, std::string> start_conversation(std::string_view payload,
                                                          std::string user, std::string db,
                                                          const ScramCredentials& credentials,
                                                          bool verifiable) {
  std::array<uint8_t, SCRAM_NONCE_SIZE> random;
  if (!fill_random(random)) {
    return fail(std::string("CSPRNG unavailable — cannot generate secure nonce"));
  }
  // Base64 has no comma, so the encoded nonce cannot split the attribute list. The temporary
  // string outlives the call, which copies it into the conversation.
  return start_conversation_with_nonce(payload, std::move(user), std::move(db), credentials,
                                       verifiable, bson::base64_encode(random));
}

Result<std::string, std::string> finish_conversation(const ScramConversation& conversation,
                                                     std::string_view payload) {
  if (!valid_utf8(payload)) return fail(std::string("invalid UTF-8 in client-final-message"));
  const std::vector<std::string_view> parts = split_attributes(payload);
  const auto binding = attribute(parts, "c=", true);
  const auto nonce = attribute(parts, "r=", true);
  const auto proof_text = attribute(parts, "p=", true);
  if (!binding) return fail(std::string("missing c= in client-final-message"));
  if (!nonce) return fail(std::string("missing r= in client-final-message"));
  if (!proof_text) return fail(std::string("missing p= in client-final-message"));
  // The client must return both halves joined, so a reply made for another conversation's nonce
  // stops here.
  if (*nonce != conversation.nonce) return fail(std::string("nonce mismatch"));
  // The last ",p=" matches the last "p=" part picked above. A message that has its only "p=" at
  // the very start passes the presence test but has no such comma, and is refused as malformed.
  const size_t proof_at = payload.rfind(",p=");
  if (proof_at == std::string_view::npos)
    return fail(std::string("malformed client-final-message"));

  std::string auth_message = conversation.client_first_bare;
  auth_message += ',';
  auth_message += conversation.server_first;
  auth_message += ',';
  // Everything before the proof, byte for byte: "c=B,r=abcXYZ,p=P" is cut at index 12 and
  // contributes "c=B,r=abcXYZ".
  auth_message += payload.substr(0, proof_at);

  auto proof = bson::base64_decode_canonical(*proof_text);
  if (!proof) return fail(std::string("invalid base64 in client proof"));
  // The loop below reads 32 bytes of the proof, so the length has to be exact.
  if (proof->size() != SCRAM_KEY_SIZE) return fail(std::string("client proof wrong length"));
  const ScramKey signature = hmac_sha256(conversation.stored_key, auth_message);
  Wiped client_key;
  // The proof is the client key XORed with this signature, so a second XOR recovers the key. For
  // one byte, 0x5A ^ 0x0F is sent as 0x55, and 0x55 ^ 0x0F gives 0x5A back.
  for (size_t i = 0; i < SCRAM_KEY_SIZE; ++i) client_key.key[i] = (*proof)[i] ^ signature[i];
  // The recovered key is itself a secret and is held in a Wiped; its hash is what gets compared
  // with the stored key.
  const bool matches =
      equal_in_constant_time(sha256_digest(client_key.key), conversation.stored_key);
  // `verifiable` is consulted only after the HMAC, the hash and the comparison have run, so a
  // decoy goes through the same steps as a real user with a wrong password.
  if (!matches || !conversation.verifiable) return fail(std::string("authentication failed"));

  // Lets the client confirm that the server holds this user's server key. It is computed only once
  // the proof has been accepted.
  const ScramKey server_signature = hmac_sha256(conversation.server_key, auth_message);
  return "v=" + bson::base64_encode(server_signature);
}

}  // namespace nimbat::wire
