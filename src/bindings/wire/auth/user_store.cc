/*
 * Builds user documents as Python dicts, derives and decodes their SCRAM credentials, and mirrors
 * them as rows in the users table. A new document starts without credentials;
 * build_scram_credentials adds them to that same dict, so it has to run before store_user_record
 * if the row is to contain them. Storing and removing both reach the table through the
 * connection's storage client and hold a shared borrow on it during the call. Replies are made
 * from a shallow copy, which leaves the credentials in the original.
 */
#include "bindings/wire/auth/user_store.h"

#include "bindings/cached.h"
#include "bindings/client/client_methods.h"
#include "bindings/client/client_objects.h"
#include "bindings/values/convert.h"
#include "bindings/wire/auth/auth_connection.h"
#include "bindings/wire/base/service_objects.h"
#include "bson/base64.h"

namespace nimbat::py {
namespace {

// The storage client of the connection, checked to be a TarnLocalClient before its state is used.
Fallible<PyRef> storage_client(AuthConnection& connection) {
  PyRef client = NB_TRY(connection.tarn_client());
  // ClientObject::of is later applied to this object to reach its borrow state, so any other type
  // has to be turned away here.
  if (!PyObject_TypeCheck(client.get(), tarn_local_client_type())) {
    return not_instance_error(client.get(), "TarnLocalClient");
  }
  return client;
}

Fallible<PyRef> subscript(PyObject* mapping, const char* key) {
  return checked(PyMapping_GetItemString(mapping, key));
}

}  // namespace

Fallible<PyRef> new_user_document(std::string_view key, std::string_view user, std::string_view db,
                                  PyObject* roles) {
  PyObject* objectid_class = cached_bson_objectid();
  if (objectid_class == nullptr) return error_set();
  PyRef document = NB_TRY(checked(PyDict_New()));
  // The explicit length in "s#" means the mechanism name needs no terminating NUL.
  PyRef mechanisms =
      NB_TRY(checked(Py_BuildValue("[s#]", wire::SCRAM_MECHANISM.data(),
                                   static_cast<Py_ssize_t>(wire::SCRAM_MECHANISM.size()))));
  // The puts run in key order and stop at the first failure. The roles object is shared, not
  // copied, so a later change to that list also shows in the document.
  if (!put(document.get(), "_id", new_str(key)) ||
      !put(document.get(), "userId", PyObject_CallNoArgs(objectid_class)) ||
      !put(document.get(), "user", new_str(user)) || !put(document.get(), "db", new_str(db)) ||
      !put(document.get(), "roles", Py_NewRef(roles)) ||
      !put(document.get(), "mechanisms", mechanisms.release())) {
    return error_set();
  }
  return document;
}

FallibleVoid build_scram_credentials(PyObject* user_document, PyObject* password) {
  const std::string_view text = NB_TRY(to_str(password));
  auto prepared = wire::saslprep(text);
  if (!prepared) {
    return raise(PyExc_ValueError,
                 "password is not valid for SCRAM-SHA-256: " + std::move(prepared).error());
  }
  auto stored = wire::new_stored_credentials(*prepared);
  std::fill(prepared->begin(), prepared->end(), '\0');
  if (!stored) return raise(PyExc_RuntimeError, stored.error());

  PyRef entry = NB_TRY(checked(PyDict_New()));
  if (!put(entry.get(), "salt", new_str(stored->salt)) ||
      !put(entry.get(), "storedKey", new_str(stored->stored_key)) ||
      !put(entry.get(), "serverKey", new_str(stored->server_key)) ||
      !put(entry.get(), "iterationCount", new_uint(stored->iteration_count))) {
    return error_set();
  }
  PyRef credentials = NB_TRY(checked(PyDict_New()));
  // The dict takes its own reference to the entry. The user document is touched last, once
  // everything that can fail before it has succeeded.
  if (PyDict_SetItemString(credentials.get(), std::string(wire::SCRAM_MECHANISM).c_str(),
                           entry.get()) != 0 ||
      PyObject_SetItem(user_document, PyRef::steal(new_str("credentials")).get(),
                       credentials.get()) != 0) {
    return error_set();
  }
  return {};
}

Fallible<wire::ScramCredentials> decode_stored_credentials(PyObject* entry) {
  wire::StoredScramText stored;
  PyRef salt = NB_TRY(subscript(entry, "salt"));
  // Copied into a std::string so that the text does not depend on the Python object's lifetime.
  stored.salt = std::string(NB_TRY(to_str(salt.get())));
  PyRef stored_key = NB_TRY(subscript(entry, "storedKey"));
  stored.stored_key = std::string(NB_TRY(to_str(stored_key.get())));
  PyRef server_key = NB_TRY(subscript(entry, "serverKey"));
  stored.server_key = std::string(NB_TRY(to_str(server_key.get())));
  PyRef count = NB_TRY(subscript(entry, "iterationCount"));
  stored.iteration_count = NB_TRY(to_u32(count.get()));
  auto decoded = wire::decode_stored_credentials(stored);
  if (!decoded) return raise(PyExc_RuntimeError, decoded.error());
  return std::move(*decoded);
}

FallibleVoid store_user_record(AuthConnection& connection, std::string_view key,
                               PyObject* user_document) {
  PyRef client = NB_TRY(storage_client(connection));
  NB_TRY(expect_dict(user_document));
  std::vector<uint8_t> bytes;
  {
    // Every str is written as a String, whatever its text ("$MinKey", 24 hexadecimal digits).
    WireValues faithful;
    if (!encode_py_document(user_document, bytes)) return error_set();
  }
  // An empty document, for example, is the five BSON bytes 05 00 00 00 00 and becomes "BQAAAAA=".
  const std::string row = bson::base64_encode(bytes);
  // Declared after the client reference, so it is released first, while the client is still alive.
  SharedBorrow borrow(ClientObject::of(client.get())->borrow);
  if (!borrow) return error_set();
  NB_TRY(checked(sync_kv_put_body(client.get(), USERS_TABLE, key, row)));
  return {};
}

FallibleVoid remove_user_record(AuthConnection& connection, std::string_view key) {
  PyRef client = NB_TRY(storage_client(connection));
  SharedBorrow borrow(ClientObject::of(client.get())->borrow);
  if (!borrow) return error_set();
  NB_TRY(checked(sync_kv_remove_body(client.get(), USERS_TABLE, key)));
  return {};
}

Fallible<PyRef> user_document_for_reply(PyObject* user_document) {
  PyRef copy = NB_TRY(checked(PyDict_New()));
  if (PyDict_Merge(copy.get(), user_document, 1) != 0) return error_set();
  // A user created without a password has no such key; only that KeyError is cleared, and other
  // errors reach the caller.
  if (PyDict_DelItemString(copy.get(), "credentials") != 0) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return error_set();
    PyErr_Clear();
  }
  return copy;
}

}  // namespace nimbat::py
