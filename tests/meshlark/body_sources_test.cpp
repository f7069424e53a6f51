// The ready-made streaming bodies: a file read while it is sent with its size as length, a
// callable's pieces, and both sent whole through a server to a client.
#include "meshlark/http/body_sources.h"

#include <gtest/gtest.h>

#include <fstream>

#include "meshlark/errors.h"
#include "support/http_stacks.h"
#include "support/temp_dir.h"

using namespace testing_support;

namespace {

// Reads until an empty piece, which marks the end. It checks that no piece is larger than the size
// asked for.
std::string read_all(meshlark::Reader& body, std::ptrdiff_t piece_size) {
  std::string text;
  for (auto piece = body.read(piece_size); !piece.empty(); piece = body.read(piece_size)) {
    EXPECT_LE(piece.size(), static_cast<std::size_t>(piece_size));
    text += meshlark::as_text(piece);
  }
  return text;
}

// "0123456789" repeated, cut to `size`.
std::string digits(std::size_t size) {
  // For example, digits(12) is "012345678901".
  std::string text(size, '0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('0' + i % 10);
  return text;
}

// Pieces of the given sizes, then the end.
std::function<meshlark::Bytes()> pieces_of(std::vector<std::size_t> sizes) {
  // The mutable lambda keeps its own index. Each call returns the next size's digits, each piece
  // starting at '0', and after the last size it returns empty Bytes, which is the end.
  return [sizes = std::move(sizes), next = std::size_t{0}]() mutable {
    if (next == sizes.size()) return meshlark::Bytes();
    return meshlark::to_bytes(digits(sizes[next++]));
  };
}

// Returns the RuntimeError's message, or "(no error)" when the whole body reads without one.
std::string failure_of(meshlark::Reader& body) {
  try {
    read_all(body, 4096);
  } catch (const meshlark::RuntimeError& error) {
    return error.what();
  }
  return "(no error)";
}

}  // namespace

TEST(BodySources, FileGoesWithItsSizeAndFailuresNameIt) {
  TempDir dir;
  const auto path = dir / "page.html";
  std::ofstream(path, std::ios::binary) << digits(200'000);
  const auto body = meshlark::file_body(path);
  EXPECT_EQ(body->length(), 200'000u);
  EXPECT_EQ(read_all(*body, 7000), digits(200'000));

  // The body is made before the file shrinks, and its length stays 200000. Only 10 bytes remain,
  // so the read fails 200000 - 10 = 199990 bytes short.
  const auto shrinking = meshlark::file_body(path);
  std::filesystem::resize_file(path, 10);
  EXPECT_EQ(failure_of(*shrinking), path.string() + " ended 199990 bytes short of its size");

  const struct {
    std::filesystem::path path;
    std::string message;
  } unusable[] = {
      {dir / "missing", "Cannot open " + (dir / "missing").string() + ": No such file or directory"},
      {dir.path(), "Cannot read " + dir.str() + ": Is a directory"},
  };
  // Both failures are thrown by file_body itself, before any read; reaching ADD_FAILURE means none
  // was thrown.
  for (const auto& c : unusable) {
    try {
      (void)meshlark::file_body(c.path);
      ADD_FAILURE() << c.path;
    } catch (const meshlark::RuntimeError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

TEST(BodySources, GeneratedPiecesAreCutToTheReadsAndCheckedAgainstTheLength) {
  // Without a length, length() is nullopt. The 100000-byte piece is handed out in reads of at most
  // 4096.
  const auto chunked = meshlark::generated_body(pieces_of({3, 100'000, 1}));
  EXPECT_EQ(chunked->length(), std::nullopt);
  EXPECT_EQ(read_all(*chunked, 4096), digits(3) + digits(100'000) + digits(1));
  EXPECT_TRUE(chunked->read(10).empty()) << "the end stays the end";

  // With a length of 10 and reads of 3, pieces are cut across their boundaries (3, 2, 3, 2) and
  // still join up to both fives.
  const auto exact = meshlark::generated_body(pieces_of({5, 5}), 10);
  EXPECT_EQ(exact->length(), 10u);
  EXPECT_EQ(read_all(*exact, 3), digits(5) + digits(5));

  // 5 + 6 = 11 exceeds 10, and 5 alone falls short of it; each is reported once reading reaches
  // the end.
  const auto too_long = meshlark::generated_body(pieces_of({5, 6}), 10);
  EXPECT_EQ(failure_of(*too_long), "The generated body made more bytes than its length of 10");
  const auto too_short = meshlark::generated_body(pieces_of({5}), 10);
  EXPECT_EQ(failure_of(*too_short), "The generated body made fewer bytes than its length of 10");
}

using BodySourcesOverLinks = HttpOverMemory;

TEST_F(BodySourcesOverLinks, ServedWholeWithTheirFraming) {
  const auto path = home.dir() / "file";
  std::ofstream(path, std::ios::binary) << digits(150'000);
  auto& server = make_server();
  server.add_handler("/file", [&](meshlark::RequestIO&, meshlark::Response& response, const meshlark::PathParams&) {
    response.body(meshlark::file_body(path));
  });
  server.add_handler("/generated", [](meshlark::RequestIO&, meshlark::Response& response,
                                      const meshlark::PathParams&) {
    response.body(meshlark::generated_body(pieces_of({10, 70'000, 20})));
  });
  start_server();
  auto client = make_client();
  const auto file = client->get("/file");
  // The file body goes out with content-length; the generated body has no length, so it is sent
  // chunked.
  EXPECT_EQ(file->headers().find("content-length")->front(), "150000");
  EXPECT_EQ(read_body(*file), digits(150'000));
  const auto generated = client->get("/generated");
  EXPECT_EQ(generated->headers().find("transfer-encoding")->front(), "chunked");
  EXPECT_EQ(read_body(*generated), digits(10) + digits(70'000) + digits(20));
}
