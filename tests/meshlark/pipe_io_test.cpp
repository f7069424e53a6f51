/*
 * Tests PipeIO, a bounded ring buffer between one writing thread and one reading thread. Reads
 * return whatever is buffered, up to the size asked, and wait only while the ring is empty; writes
 * wait while it is full, so data larger than the capacity streams through in pieces. close ends
 * the data for readers and releases any waiting reader or writer. Blocking is checked with
 * std::async and test::finished, and OnExit closes the pipe so that a failed assertion cannot
 * leave a thread blocked.
 */
#include "meshlark/io/pipe_io.h"

#include <gtest/gtest.h>

#include <future>
#include <numeric>
#include <thread>

#include "support/async_wait.h"

namespace meshlark {
namespace {

using test::finished;
using test::kHang;
using test::OnExit;

Bytes pattern(std::size_t size) {
  Bytes data(size);
  // The byte values change across the whole buffer, so a piece that is lost, repeated or out of
  // order shows up in the comparisons.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return data;
}

TEST(PipeIO, ReadsReturnWhatIsBufferedWithoutWaitingForMore) {
  PipeIO pipe;
  // A zero-size read and an empty write return at once, even though nothing is buffered.
  EXPECT_TRUE(pipe.read(0).empty());
  EXPECT_EQ(pipe.write({}), 0u);
  EXPECT_EQ(pipe.available(), 0u);

  const Bytes hundred = pattern(100);
  pipe.write(hundred);
  EXPECT_EQ(pipe.read(), hundred);

  pipe.write(Bytes{1, 2, 3});
  // Three bytes buffered and five asked: the read returns the three rather than waiting for more.
  EXPECT_EQ(pipe.read(5), (Bytes{1, 2, 3}));
  pipe.write(Bytes{4, 5, 6});
  EXPECT_EQ(pipe.read(2), (Bytes{4, 5}));
  EXPECT_EQ(pipe.available(), 1u);
}

TEST(PipeIO, CloseEndsTheDataButKeepsBufferedAndLaterBytes) {
  PipeIO pipe;
  pipe.write(Bytes{1, 2});
  pipe.close();
  // A write after close is still stored and read. Once the buffer is drained, each read returns
  // empty at once.
  pipe.write(Bytes{3});
  EXPECT_EQ(pipe.read(), (Bytes{1, 2, 3}));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pipe.read().empty());
  pipe.close();
  EXPECT_TRUE(pipe.read(10).empty());
}

TEST(PipeIO, WrapsAroundThePhysicalEndInOrder) {
  // The first 10 bytes leave the start at offset 10 in a ring of 16, so each later 10-byte write
  // puts 6 bytes before the physical end and 4 at the front.
  PipeIO pipe(16);
  const Bytes first = pattern(10);
  pipe.write(first);
  EXPECT_EQ(pipe.read(), first);
  // 6 bytes fit before the end, 4 go to the front; reads then cross the end too.
  for (std::size_t round = 0; round < 5; ++round) {
    Bytes data(10);
    std::iota(data.begin(), data.end(), static_cast<std::uint8_t>(round * 10));
    EXPECT_EQ(pipe.write(data), 10u);
    EXPECT_EQ(pipe.read(), data) << round;
  }
}

TEST(PipeIO, FullRingHoldsTheWriterUntilAByteIsRead) {
  PipeIO pipe;
  const Bytes full = pattern(PipeIO::default_capacity);
  EXPECT_EQ(pipe.write(full), full.size());
  EXPECT_EQ(pipe.available(), pipe.capacity());

  // The ring is full, so this write waits until a byte is read.
  auto one_more = std::async(std::launch::async, [&] { return pipe.write(Bytes{0xaa}); });
  OnExit release([&] { pipe.close(); });
  EXPECT_FALSE(finished(one_more));
  // Reading one byte frees one slot: the waiting write stores 0xaa and returns 1, and the ring is
  // full again.
  EXPECT_EQ(pipe.read(1), Bytes{full[0]});
  ASSERT_TRUE(finished(one_more, kHang));
  EXPECT_EQ(one_more.get(), 1u);
  Bytes rest = pipe.read();
  EXPECT_EQ(rest.size(), full.size());
  EXPECT_EQ(rest.back(), 0xaa);
}

TEST(PipeIO, WriteLargerThanCapacityStreamsInOrder) {
  PipeIO pipe(1000);
  const Bytes data = pattern(300'000);
  auto writer = std::async(std::launch::async, [&] { return pipe.write(data); });
  OnExit release([&] { pipe.close(); });
  Bytes received;
  std::size_t most_buffered = 0;
  // Read sizes run 1, 98, 195 and so on through size % 1500 + 97, some of them past the capacity
  // of 1000. Each read must return between one byte and the size asked.
  for (std::ptrdiff_t size = 1; received.size() < data.size(); size = size % 1500 + 97) {
    most_buffered = std::max(most_buffered, pipe.available());
    const Bytes piece = pipe.read(size);
    ASSERT_FALSE(piece.empty());
    ASSERT_LE(piece.size(), static_cast<std::size_t>(size));
    received.insert(received.end(), piece.begin(), piece.end());
  }
  ASSERT_TRUE(finished(writer, kHang));
  EXPECT_EQ(writer.get(), data.size());
  EXPECT_EQ(received, data);
  EXPECT_LE(most_buffered, pipe.capacity());
}

TEST(PipeIO, CloseReleasesABlockedReaderAndABlockedWriter) {
  PipeIO empty;
  // A read on an empty pipe waits until close, then returns empty.
  auto reader = std::async(std::launch::async, [&] { return empty.read(); });
  OnExit release_reader([&] { empty.close(); });
  EXPECT_FALSE(finished(reader));
  empty.close();
  ASSERT_TRUE(finished(reader, kHang));
  EXPECT_TRUE(reader.get().empty());

  // A writer woken by close while the ring is full reports the bytes it stored.
  PipeIO full(8);
  const Bytes data = pattern(20);
  auto writer = std::async(std::launch::async, [&] { return full.write(data); });
  OnExit release_writer([&] { full.close(); });
  EXPECT_FALSE(finished(writer));
  full.close();
  ASSERT_TRUE(finished(writer, kHang));
  // Capacity 8: the writer stores 8 of the 20 bytes, waits, and on close returns the 8 it stored.
  EXPECT_EQ(writer.get(), 8u);
  EXPECT_EQ(full.read(), Bytes(data.begin(), data.begin() + 8));
  // On a closed pipe the write stores what fits and returns instead of waiting.
  EXPECT_EQ(full.write(data), 8u);  // closed: what fits is stored, then it returns at once
}

TEST(PipeIO, BytesWrittenRightBeforeCloseAreNeverLost) {
  const Bytes data = pattern(100);
  // Many rounds, so a close that follows the last write closely gets its chance to race the
  // reader; the reader stops at the first empty read, and all 100 bytes must be counted by then.
  for (int round = 0; round < 2000; ++round) {
    PipeIO pipe(16);
    std::thread producer([&] {
      pipe.write(data);
      pipe.close();
    });
    std::size_t received = 0;
    for (Bytes piece = pipe.read(); !piece.empty(); piece = pipe.read()) received += piece.size();
    producer.join();
    ASSERT_EQ(received, data.size()) << "round " << round;
  }
}

TEST(PipeIO, AWriterThatMustNotWaitIsToldOnceReadsFreeAQuarter) {
  // A quarter of 16 is 4, so the callback waits for 4 free bytes.
  PipeIO pipe(16);  // told at 4 bytes free
  int told = 0;
  pipe.set_room_callback([&] { ++told; });
  EXPECT_EQ(pipe.room(), 16u);
  // notify_room returns false while there is room. When the ring is full it returns true and arms
  // a single callback.
  EXPECT_FALSE(pipe.notify_room());  // room enough: nothing asked, the writer goes on
  EXPECT_EQ(pipe.write(pattern(16)), 16u);
  EXPECT_EQ(pipe.room(), 0u);
  EXPECT_TRUE(pipe.notify_room());
  (void)pipe.read(3);
  // 3 bytes free is less than the quarter; the fourth byte read fires the callback.
  EXPECT_EQ(told, 0);
  (void)pipe.read(1);
  EXPECT_EQ(told, 1);
  (void)pipe.read(4);
  EXPECT_EQ(told, 1);  // once per request
  EXPECT_EQ(pipe.write(pattern(8)), 8u);
  EXPECT_TRUE(pipe.notify_room());
  // Close fires the armed request, and afterwards notify_room asks for nothing.
  pipe.close();  // the reader leaving: the writer must not wait for room that never comes
  EXPECT_EQ(told, 2);
  EXPECT_FALSE(pipe.notify_room());
}

TEST(PipeIO, LinesAndReadinto) {
  const Bytes input{'a', 'b', '\n', 'c', 'd'};
  {
    PipeIO pipe;
    pipe.write(input);
    pipe.close();
    EXPECT_EQ(pipe.readline(), (Bytes{'a', 'b', '\n'}));
    EXPECT_EQ(pipe.readline(), (Bytes{'c', 'd'}));
    EXPECT_TRUE(pipe.readline().empty());
  }
  {
    PipeIO pipe;
    pipe.write(input);
    pipe.close();
    EXPECT_EQ(pipe.readlines(), (std::vector<Bytes>{{'a', 'b', '\n'}, {'c', 'd'}}));
  }
  {
    PipeIO pipe;
    pipe.write(to_bytes("x\nyy\nzzz\n"));
    pipe.close();
    // readline(n) stops after n bytes even mid-line, so the '\n' after 'x' starts the next read.
    EXPECT_TRUE(pipe.readline(0).empty());
    EXPECT_EQ(pipe.readline(1), Bytes{'x'});
    // The hint 2 stops readlines once the lines taken reach 2 bytes: "\n" is 1, and "yy\n" brings
    // the total to 4.
    EXPECT_EQ(pipe.readlines(2), (std::vector<Bytes>{{'\n'}, {'y', 'y', '\n'}}));
    EXPECT_EQ(pipe.readlines(), (std::vector<Bytes>{{'z', 'z', 'z', '\n'}}));
  }
  {
    // An 8-byte line through a 4-byte ring: readline must keep waiting for the writer while the
    // line crosses the physical end.
    PipeIO pipe(4);  // a line that crosses the physical end and the writer's pauses
    auto writer = std::async(std::launch::async, [&] {
      pipe.write(to_bytes("abcdefg\nh"));
      pipe.close();
    });
    OnExit release([&] { pipe.close(); });
    EXPECT_EQ(pipe.readline(), to_bytes("abcdefg\n"));
    EXPECT_EQ(pipe.readline(), to_bytes("h"));
    ASSERT_TRUE(finished(writer, kHang));
  }
  {
    PipeIO pipe;
    pipe.write(Bytes{1, 2, 3});
    Bytes target(2, 0);
    // An empty target takes nothing, and 0 is returned.
    EXPECT_EQ(pipe.readinto(WriteableBuffer()), 0u);
    EXPECT_EQ(pipe.readinto(target), 2u);
    EXPECT_EQ(target, (Bytes{1, 2}));
    pipe.close();
    // After close, the last byte is returned, then 0.
    EXPECT_EQ(pipe.readinto(target), 1u);
    EXPECT_EQ(target[0], 3);
    EXPECT_EQ(pipe.readinto(target), 0u);
  }
}

}  // namespace
}  // namespace meshlark
