// The relay's secrets: account tokens, connection keys and the key messages that hand a connection
// key to each end of a pair. Stateless; any thread may call these.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace relay {

// Bytes from the operating system's random source. A failing source stops the process: a relay
// must never hand out a predictable key or token.
std::string RandomBytes(size_t n);

// A new account token: 32 lower-case hex digits (128 random bits).
std::string NewToken();

// A new pairing or connection identifier: 16 digits and ASCII letters.
std::string NewID();

// A fresh connection key for one pair: 32 random bytes (AES-256; its first 16 bytes are the
// vector, as every key of the wire).
std::string NewConnectionKey();

// Compares two secrets in time that depends only on their lengths, never on where they differ.
bool SecretEquals(std::string_view a, std::string_view b);

// The key a device deciphers its connection key with: the SHA-256 digest of
// "hearth-relay device key\n" followed by the account's token (AES-256).
std::string DeviceKeyEncryptionKey(std::string_view token);

// The Data of the agent's "Pipe" key message: the connection key enciphered under the account's
// key-encryption key (the wire's rule, peer/keys.h). That key depends on the account name alone,
// so it hides the connection key from nobody who knows the name; a device therefore gets its copy
// under a key made from its token instead (DeviceKeyMessageData).
std::string AgentKeyMessageData(std::string_view account, std::string_view connectionKey);

// The Data of a device's "Pipe" key message: base64 (standard alphabet, padded) of the connection
// key enciphered with the frame cipher under DeviceKeyEncryptionKey(token).
std::string DeviceKeyMessageData(std::string_view token, std::string_view connectionKey);

// Undoes DeviceKeyMessageData (or the agent's form, given peer::KeyEncryptionKey); for device
// programs and the tests.
base::Result<std::string> OpenKeyMessageData(std::string_view keyEncryptionKey,
                                             std::string_view data);

// A short digest of a token, to look an account up by its token without comparing secrets in a
// hash table: the table is keyed by this, and the token itself is then compared with SecretEquals.
std::string TokenDigest(std::string_view token);

}  // namespace relay
