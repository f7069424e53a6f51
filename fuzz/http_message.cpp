// Feeds arbitrary bytes, cut in two at a point the input chooses, into a RequestIO and a
// ResponseIO while another thread reads each stream, then closes it and reads every accessor.
// Bad input may fail a write with the library's errors; nothing may crash or hang.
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
    while (!stream.read(1024).empty()) {
    }
    stream.close();
  });
  try {
    stream.write(first);
    stream.flush();
    stream.write(second);
    stream.flush();
  } catch (const std::exception&) {
    // Rejected input: the stream keeps what the events left.
  }
  stream.close();
  reader.join();
  (void)stream.headers();
  try {
    (void)stream.length();
  } catch (const meshlark::InvalidValueError&) {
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
  }

  meshlark::ResponseIO response;
  feed(response, first, second);
  try {
    (void)response.status();
    (void)response.reason();
  } catch (const meshlark::InvalidStateError&) {
  }
  return 0;
}
