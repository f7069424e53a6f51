// Feeds arbitrary bytes, cut in two at a point the input chooses, into a RequestIO and a
// ResponseIO while another thread reads each stream, then ends the input and reads every
// accessor. Bad or cut-off input may fail a write, a read or an accessor with the library's
// errors; nothing may crash or hang.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <thread>

#include "meshlark/http/message_stream.h"

namespace {

using meshlark::ReadableBuffer;

void feed(meshlark::CallbacksIO& stream, ReadableBuffer first, ReadableBuffer second) {
  // Reads the body, then closes the stream as a request handler does, so that a further
  // message in the input cannot hold the feeder at the gate.
  std::thread reader([&stream] {
    try {
      while (!stream.read(1024).empty()) {
      }
    } catch (const meshlark::HttpParserError&) {
      // A body that is not whole.
    }
    stream.close();
  });
  try {
    (void)stream.write(first);
    stream.flush();
    (void)stream.write(second);
    stream.flush();
  } catch (const std::exception&) {
    // Rejected input: the stream keeps what the events left.
  }
  stream.finish();
  reader.join();
  try {
    (void)stream.headers();
    (void)stream.length();
  } catch (const meshlark::InvalidValueError&) {
    // A head that is not whole (HttpParserError), or no size to tell.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const ReadableBuffer message(data + 2, size - 2);
  const std::size_t split = ((std::size_t{data[0]} << 8) | data[1]) % (message.size() + 1);
  const ReadableBuffer first = message.first(split);
  const ReadableBuffer second = message.subspan(split);

  meshlark::RequestIO request;
  feed(request, first, second);
  (void)request.method();
  try {
    (void)request.url().to_string();
  } catch (const meshlark::InvalidStateError&) {
  } catch (const meshlark::HttpParserError&) {
  }

  meshlark::ResponseIO response;
  feed(response, first, second);
  try {
    (void)response.status();
    (void)response.reason();
  } catch (const meshlark::InvalidStateError&) {
  } catch (const meshlark::HttpParserError&) {
  }
  return 0;
}
