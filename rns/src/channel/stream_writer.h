#pragma once

#include <cstddef>
#include <cstdint>

#include "channel/channel_engine.h"
#include "rns/bytes.h"

namespace RNS {

// The sending end of one stream (as RNS/Buffer.py, RawChannelWriter): each write sends one
// MSGTYPE 0xFF00 message covering a prefix of the data. Non-blocking; lives on the stack's core
// thread beside its ChannelEngine. The blocking writer of the public API waits for
// ChannelEngine::is_ready_to_send between writes.
class StreamWriter {
 public:
  // Compression is only tried for more input than this (as the reference writer).
  static constexpr std::size_t COMPRESSION_MIN_SIZE = 32;
  // Links whose messages carry less than this are slow radio links at the base MTU, where every
  // byte costs air time: there compression is tried on every message, as the reference does.
  static constexpr std::size_t SLOW_LINK_DATA_LEN = 1024;
  // Tries on the whole segment, then its first half, then its first third.
  static constexpr std::size_t COMPRESSION_TRIES = 3;

  // stream_id is the receiving side's id; std::invalid_argument above 0x3FFF.
  StreamWriter(ChannelEngine& channel, std::uint16_t stream_id);

  std::uint16_t stream_id() const { return stream_id_; }
  bool is_closed() const { return closed_; }

  // Sends one message covering a prefix of data and returns how many bytes it covers; 0 when
  // the channel cannot take a message now (retry after a delivery) or data is empty. Other
  // channel errors propagate; std::logic_error after close().
  std::size_t write(ByteView data);
  // Sends one message built beforehand with encode() (for example on the writing program's own
  // thread, to keep compression off the stack's core); false when the channel cannot take it now.
  bool send_encoded(ByteView message);
  // Sends the end of the stream (a message without data and with the EOF bit) once; false
  // while the channel cannot take it.
  bool close();

  // Data bytes one message may carry on a channel: its MDU less the stream header. Larger than
  // the reference writer's fixed 423 on links with a larger MTU; every reader takes it.
  static std::size_t max_data_len(std::size_t channel_mdu);
  // Builds the message for the front of data into message (replacing its contents) and returns
  // the input bytes it covers: bzip2-compressed (at most 16384 bytes of input) when the first of
  // the reference's three attempts comes out shorter than both max_data_len and its input, else
  // the first max_data_len bytes as they are. Compression is attempted only where it can pay
  // (see worth_compressing) and not on data that Compressibility::looks_incompressible (judged
  // on the bytes that would be sent as they are).
  static std::size_t encode(std::uint16_t stream_id, ByteView data, std::size_t max_data_len, Bytes& message);
  // Whether compressing size bytes of input can pay on a link carrying max_data_len per message:
  // on slow links any saved byte does; elsewhere only a saved message does, which takes more
  // input than one plain message carries, on a link whose plain messages carry less than a
  // compressed one may cover. A short tail or a large-MTU link's message goes as it is.
  static bool worth_compressing(std::size_t size, std::size_t max_data_len);

 private:
  bool send(ByteView message);

  ChannelEngine& channel_;
  std::uint16_t stream_id_;
  bool closed_ = false;
  Bytes message_;  // reused for every message
};

}  // namespace RNS
