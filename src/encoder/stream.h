// The stream cipher's byte sources and sinks: the interfaces and memory adapters of base/io.h and
// the descriptor adapters of platform/fd_io.h, under the names the encoder's callers use.
#pragma once

#include "base/io.h"
#include "platform/fd_io.h"

namespace encoder {

using base::Reader;
using base::StringReader;
using base::StringWriter;
using base::Writer;
using platform::FdReader;
using platform::FdWriter;

}  // namespace encoder
