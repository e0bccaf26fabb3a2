// The connection cipher and compression: AES-CBC for every frame, AES-CFB for transfer streams,
// zlib for long frames. Every relay and LAN connection goes through these.
//
// Bytes. Byte strings are std::string: results come back as std::string and inputs are taken as
// std::string_view, so a frame's std::string passes without a copy. Any byte value, NUL included,
// is data; nothing here treats a byte string as text.
//
// Keys. A connection key is 16, 24 or 32 bytes (AES-128, -192 or -256 by its length); the vector
// is always its first 16 bytes, and every frame and every stream starts afresh from it. Any other
// key length is an error with an empty result, from every operation that takes a key.
//
// Failures. Nothing here throws, aborts or reads out of bounds, whatever the input: every failure
// comes back as an error. Our own errors have texts that start "encoder: "; the error of a failing
// Reader or Writer is passed on as the same value, so callers can compare it by identity.
//
// Threads. No result depends on an earlier call, and any number of threads may call these at
// once. (Zip keeps one compressor of about 256 KiB per calling thread and resets it for every
// call, because setting one up and handing its memory back cost more than compressing a 300-byte
// frame; it is freed when the thread ends.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "encoder/stream.h"

namespace encoder {

// The most that Unzip will produce: 64 MiB. Deflate expands by up to about 1000 times, so without
// a bound a long frame of a few MiB could make the agent allocate gigabytes. The bound is far above
// any message the agent exchanges (a listing of 100,000 entries is some 15 MiB of JSON), and a
// frame that reaches it costs a bounded amount of memory and time before it is refused.
inline constexpr size_t MaxUnzipSize = size_t{64} << 20;

// How much EncriptWrite and DecriptRead ask of their source at a time, and so the most they hold.
inline constexpr size_t CopyChunk = size_t{64} << 10;

// The frame cipher. Pads data with PKCS5Padding to whole 16-byte blocks and enciphers it with AES
// in CBC mode. The ciphertext is (data.size() / 16 + 1) * 16 bytes: an empty text gives one block.
base::Result<std::string> Encript(std::string_view key, std::string_view data);

// Undoes Encript. The last deciphered byte V says how many bytes to drop from the end; the other
// pad bytes are not examined, and V = 0 drops nothing (the whole deciphered text comes back).
// Errors, with an empty result: a bad key length, a ciphertext that is empty or not whole 16-byte
// blocks, and a V larger than the deciphered text.
base::Result<std::string> Decript(std::string_view key, std::string_view ciphertext);

// data followed by P bytes of value P, P = blockSize - data.size() % blockSize (so 1..blockSize).
// A pad byte must hold P, so blockSize must be 1..255; outside that range the data comes back as
// it is (no caller does this: the frame cipher always pads to 16).
std::string PKCS5Padding(std::string_view data, int blockSize);

// The stream cipher of transfers. Copies src into dst through an AES-CFB encrypter (128-bit
// feedback), in reads of at most CopyChunk bytes, until src reports its end. Exactly as many bytes
// are written as are read, and how src cuts its bytes into reads does not change them, so the
// result is the same as enciphering the whole source at once.
//
// Returns the number of bytes taken from src, with the first error of the copy: src failing (the
// bytes read before it were all written), or dst failing (the count then includes the chunk whose
// write failed; what dst kept of it is dst's affair). The copy stops at the first error. A bad key
// length is an error before anything is read: count 0.
base::Result<int64_t> EncriptWrite(std::string_view key, Writer& dst, Reader& src);

// The same as EncriptWrite with an AES-CFB decrypter: dst receives the plaintext of the ciphertext
// that src gives.
base::Result<int64_t> DecriptRead(std::string_view key, Writer& dst, Reader& src);

// Compresses data into a zlib stream at the default level and ends it with a sync flush: the result
// begins 0x78 0x9C and ends 0x00 0x00 0xFF 0xFF, and is not finished (no final block, no checksum).
// Fails only if zlib cannot get memory.
base::Result<std::string> Zip(std::string_view data);

// Decompresses a zlib stream, finished or sync-flushed. The two-byte header must be a valid zlib
// header without a preset dictionary; otherwise the result is an error (also for fewer than two
// bytes). After the header nothing is an error: data that stops early, is damaged, or ends with a
// wrong checksum gives the bytes decoded up to that point; the checksum is not examined at all, and
// bytes after the end of a finished stream are ignored. A result that would exceed MaxUnzipSize
// is an error with an empty result.
base::Result<std::string> Unzip(std::string_view compressed);

}  // namespace encoder
