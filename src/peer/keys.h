// Connection keys. A relay connection's key comes from the relay, enciphered under a key made from
// the account (WrapKey / UnwrapKey); a LAN connection's key is made from the account and the
// agent's local token (LanKey). Both sides of the wire use these. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace peer {

// The key-encryption key of an account: the first 8 bytes of the MD5 digest of its text, as 16
// lower-case hexadecimal digits, taken as 16 ASCII bytes (AES-128).
std::string KeyEncryptionKey(std::string_view account);

// The key of a LAN connection: the first 8 bytes of the MD5 digest of the account followed
// directly by the token, as 16 lower-case hexadecimal digits (AES-128).
std::string LanKey(std::string_view account, std::string_view token);

// The key message's text: connKey enciphered (AES-CBC) under the account's key-encryption key, in
// padded standard base64. Fails only for a bad key-encryption key, which cannot happen.
base::Result<std::string> WrapKey(std::string_view account, std::string_view connKey);

// The connection key inside a key message's text. The base64 text is decoded up to the first
// quantum that is not valid (an undecodable tail is missing from the bytes, not an error); the
// bytes must then decipher under the key-encryption key, else the error.
base::Result<std::string> UnwrapKey(std::string_view account, std::string_view text);

// Standard base64 with "=" padding.
std::string Base64Encode(std::string_view bytes);
// The bytes of the leading whole, valid quanta of text (a padded last quantum included); decoding
// stops silently at the first quantum that is not valid.
std::string Base64DecodePrefix(std::string_view text);

}  // namespace peer
