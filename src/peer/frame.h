// The frame codec: how one message is cut out of a connection's byte stream and put onto it, in
// each phase of a connection. Functions over base::Reader / base::Writer and a connection key, so
// the layouts are tested without sockets and a tool that speaks the wire shares them.
//
// Layouts (integers unsigned, most significant byte first):
//   line         the message, then one byte 0x0A. Before a connection is keyed.
//   long frame   4 bytes length N, then N bytes: AES-CBC of the zlib-compressed message. Every kind
//                but "tp", both ways.
//   short frame  device to agent: 2 bytes length N, then N bytes: AES-CBC of the message.
//                agent to device: 2 bytes tag (the first two bytes of the payload), 2 bytes length
//                N, then N bytes: AES-CBC of the payload less its first four bytes.
// The cipher and compression are encoder's (Encript, Decript, Zip, Unzip).
//
// Bounds. A peer is a stranger: every length it claims is checked before anything is read for it,
// and nothing is allocated for a claimed size before the bytes arrive, so a four-byte header cannot
// make the agent reserve gigabytes. A decompressed message is bounded by encoder::MaxUnzipSize.
//
// All functions keep no state and may be called from any thread; a Reader or Writer passed in is
// used by the calling thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "peer/bufio.h"

namespace peer {

// The longest long frame accepted: a length field above it is a read error. A listing of 100,000
// entries compresses to far less; the bound keeps one connection's frame to a bounded cost.
inline constexpr size_t MaxLongFrame = size_t{64} << 20;
// The longest line accepted before a connection is keyed (login lines, key messages, daemon
// actions are a few hundred bytes).
inline constexpr size_t MaxLine = size_t{64} << 10;
// What the 2-byte length of a short frame can describe.
inline constexpr size_t MaxShortFrame = 65535;

// Which layout a connection uses: lines while it has no key, short frames for "tp", long frames
// for every other kind.
enum class Framing { Line, Long, Short };
Framing FramingOf(std::string_view key, std::string_view kind);

// ---- writing --------------------------------------------------------------------------------

// The line of message: the bytes and one 0x0A.
std::string EncodeLine(std::string_view message);

// A long frame of message: compressed, enciphered under key, counted. Errors: a bad key length,
// a frame longer than MaxLongFrame.
base::Result<std::string> EncodeLongFrame(std::string_view key, std::string_view message);

// The agent's short frame of payload: its first two bytes as the tag, then the counted ciphertext
// of payload less its first four bytes. Refused with an error, never cut: a payload shorter than
// four bytes, one whose ciphertext would not fit the 2-byte length (more than 65,519 bytes after
// the first four), a bad key length.
base::Result<std::string> EncodeShortReply(std::string_view key, std::string_view payload);

// A device's short frame of message: the counted ciphertext. Refused as above when the ciphertext
// would exceed 65,535 bytes.
base::Result<std::string> EncodeShortRequest(std::string_view key, std::string_view message);

// The agent's form of payload for a connection of this framing (EncodeLine, EncodeLongFrame or
// EncodeShortReply).
base::Result<std::string> EncodeMessage(Framing framing, std::string_view key,
                                        std::string_view payload);

// ---- reading --------------------------------------------------------------------------------

// Where reading a frame failed; the connection object logs each stage with its own line.
enum class ReadStage { None, Header, Body, Decipher, Unzip };

struct Frame {
  std::string message;  // the plaintext; empty on error (an empty message is not an error here)
  uint16_t tag = 0;     // the agent's short frames only: the tag in front
  base::Error err;
  ReadStage stage = ReadStage::None;  // None on success
};

// One line (without its newline) of at most MaxLine bytes. A longer line, a source that ends before
// the newline, and a failing source are errors.
base::Result<std::string> ReadLine(BufReader& in);

// One long frame. A length above MaxLongFrame is an error of stage Body before anything more is
// read; a length of 0 or one that is not whole cipher blocks fails to decipher.
Frame ReadLongFrame(base::Reader& in, std::string_view key);

// One short frame as a device sends it (length, ciphertext), deciphered.
Frame ReadShortRequest(base::Reader& in, std::string_view key);

// One short frame as the agent sends it (tag, length, ciphertext): what a device reads.
Frame ReadShortReply(base::Reader& in, std::string_view key);

// Exactly n bytes into a new string, grown as the bytes arrive rather than reserved for n up front.
// The source's error, or ErrUnexpectedEOF / ErrEOF when it ends first.
base::Result<std::string> ReadCounted(base::Reader& in, size_t n);

}  // namespace peer
