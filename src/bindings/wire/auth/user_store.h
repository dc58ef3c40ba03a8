// Users: the user documents of the host package's user store and their persisted copy, the
// storage table "table:__users" of the open database.
//
// User document (a dict, keys in this order):
//   _id          "<db>.<user>", the user key
//   userId       a new bson.ObjectId
//   user, db     texts
//   roles        as given to createUser: a list of {"role": text, "db": text} or role names
//   mechanisms   ["SCRAM-SHA-256"]
//   credentials  {"SCRAM-SHA-256": {salt, storedKey, serverKey, iterationCount}} (scram.h);
//                only for users created with a password, and never shown by usersInfo
// Users table row: key the user key, value the document's BSON (every str a String, whatever its
// text), as base64 text: the table's values are text. It reads back as exactly the document that
// was written; a form that goes through a text notation would not (Extended JSON reads the
// document {"$symbol": "admin"} back as the text "admin"). Rows written by earlier versions hold
// the document as bson.json_util.dumps wrote it and begin with "{", which base64 never does.
// Nothing reads the table back here: it is the copy the host package loads its store from.
#pragma once

#include <string_view>

#include "bindings/kit/kit.h"
#include "bindings/wire/auth/scram.h"

namespace nimbat::py {

class AuthConnection;

constexpr std::string_view USERS_TABLE = "table:__users";

// A new user document of createUser, without credentials; `roles` is stored as given.
Fallible<PyRef> new_user_document(std::string_view key, std::string_view user, std::string_view db,
                                  PyObject* roles);

// Sets the document's "credentials" to new stored credentials for `password` (a str; otherwise
// the host's TypeError). A password that SASLprep refuses raises ValueError "password is not valid
// for SCRAM-SHA-256: {}"; a failing random source RuntimeError "CSPRNG unavailable — cannot
// generate secure salt". Nothing is set on failure.
FallibleVoid build_scram_credentials(PyObject* user_document, PyObject* password);

// The "SCRAM-SHA-256" entry of a user document's credentials, read by subscript: the salt and the
// two keys must be str, the iteration count an integer from 0 to 4294967295 (the host's KeyError,
// TypeError or OverflowError otherwise); base64 and key-length faults raise RuntimeError with the
// texts of wire::decode_stored_credentials.
Fallible<wire::ScramCredentials> decode_stored_credentials(PyObject* entry);

// Writes the document's row into the users table.
FallibleVoid store_user_record(AuthConnection& connection, std::string_view key,
                               PyObject* user_document);
// Removes the user's row; a missing table or row is no error.
FallibleVoid remove_user_record(AuthConnection& connection, std::string_view key);

// A copy of a user document (any mapping) without "credentials", for replies.
Fallible<PyRef> user_document_for_reply(PyObject* user_document);

}  // namespace nimbat::py
