// Every record that comes off a wire, read from hostile text. The first byte picks the record; the
// rest is the text. Beyond "no crash": a record that was read without error writes a text that
// reads back to the same record (the second writing holds the same JSON value as the first).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "peer/wire.h"
#include "server/admin.h"
#include "worker/traffic.h"
#include "worker/worker.h"

namespace {

template <class T>
void roundTrip(std::string_view text) {
  T first;
  base::Error err = base::json::Unmarshal(text, first);
  std::string written = base::json::Marshal(first);  // also after a partial fill
  if (err) return;
  T second;
  if (base::Error again = base::json::Unmarshal(written, second)) {
    std::fprintf(stderr, "written text does not read back: %s\n%s\n", again.Text().c_str(),
                 written.c_str());
    std::abort();
  }
  std::string rewritten = base::json::Marshal(second);
  // The texts may differ where equal numbers have two spellings: a double -0 is written "-0",
  // which reads back as the integer 0. Only a different value is a fault.
  if (rewritten != written && base::json::Parse(written) != base::json::Parse(rewritten)) {
    std::fprintf(stderr, "written twice differently:\n%s\n%s\n", written.c_str(),
                 rewritten.c_str());
    std::abort();
  }
}

using Reader = void (*)(std::string_view);
constexpr Reader kRecords[] = {
    roundTrip<server::message>,     roundTrip<server::KeyVal>,    roundTrip<worker::Message>,
    roundTrip<worker::UserTraffic>, roundTrip<peer::authPac>,     roundTrip<peer::ActionPacket>,
    roundTrip<peer::ThumbPacket>,   roundTrip<peer::AuthPacket>,  roundTrip<peer::ServerAddress>,
    roundTrip<peer::RouterPacket>,  roundTrip<base::json::Value>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr size_t n = sizeof kRecords / sizeof kRecords[0];
  kRecords[data[0] % n](std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
