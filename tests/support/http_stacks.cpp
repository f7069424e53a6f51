/*
 * Test fixtures for HTTP over the mesh stack. CapturedLines takes over the library's line output,
 * TemporaryHome points HOME at a scratch directory, and HttpOverMemory joins a server stack and a
 * client stack over an in-memory link and builds an HttpServer and HttpClient on them. RawHttpLink
 * and RawHttpServer exchange raw bytes on stream 0 of a link's channel so a test can act as a
 * scripted peer. Received bytes arrive through ChannelReader ready calls on the link's callback
 * thread, so the state those calls fill is guarded by a mutex, and the test thread polls it with
 * short sleeps.
 */
#include "support/http_stacks.h"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

#include "meshlark/reticulum/reticulum.h"
#include "rns/interfaces/memory_interface.h"
#include "rns/packet.h"
#include "rns/transport.h"

namespace testing_support {

std::string without_time_and_figures(std::string_view line) {
  // stamp removes a leading bracketed timestamp; figures keeps the three-digit status and drops
  // the byte count and seconds, so " 200 512 B 0.031 s" becomes " 200".
  static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )");
  static const std::regex figures(R"( (\d{3}) \d+ B \d+\.\d{3} s$)");
  return std::regex_replace(std::regex_replace(std::string(line), stamp, ""), figures, " $1");
}

CapturedLines::CapturedLines() {
  // Lines may be written from any thread, so every append takes mutex_ and wakes waiters in
  // wait_for_ending.
  meshlark::redirect_lines([this](meshlark::LineStream stream, std::string_view line) {
    std::lock_guard lock(mutex_);
    if (stream == meshlark::LineStream::out) {
      raw_out_.emplace_back(line);
      out_.push_back(without_time_and_figures(line));
    } else {
      err_.emplace_back(line);
    }
    added_.notify_all();
  });
}

// An empty function ends the redirection before the members go, since the callback captures this.
CapturedLines::~CapturedLines() { meshlark::redirect_lines({}); }

std::optional<std::string> CapturedLines::wait_for_ending(const std::string& suffix,
                                                          std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  // Each wake rescans every line and keeps the last match; on timeout found is still empty.
  added_.wait_for(lock, limit, [&] {
    for (const auto& line : out_) {
      if (line.ends_with(suffix)) found = line;
    }
    return found.has_value();
  });
  return found;
}

std::vector<std::string> CapturedLines::raw_out() {
  std::lock_guard lock(mutex_);
  return raw_out_;
}

std::vector<std::string> CapturedLines::out() {
  std::lock_guard lock(mutex_);
  return out_;
}

std::vector<std::string> CapturedLines::err() {
  std::lock_guard lock(mutex_);
  return err_;
}

TemporaryHome::TemporaryHome() {
  // HOME is saved for the destructor; if it was absent, the destructor unsets it again.
  if (const char* home = std::getenv("HOME")) previous_ = home;
  setenv("HOME", dir_.str().c_str(), 1);
}

TemporaryHome::~TemporaryHome() {
  if (previous_) {
    setenv("HOME", previous_->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

std::string read_body(meshlark::ResponseIO& response) {
  std::string body;
  // Reads 64 KiB pieces until one comes back empty, which ends the body.
  for (auto piece = response.read(65536); !piece.empty(); piece = response.read(65536)) {
    body.append(meshlark::as_text(piece));
  }
  return body;
}

bool is_path_request(RNS::ByteView frame) {
  // The path request hash is computed once; a frame that does not unpack gives false.
  static const RNS::Bytes path_request = RNS::Destination::hash(std::nullopt, "rnstransport", {"path", "request"});
  const auto packet = RNS::Packet::unpack(frame);
  return packet && packet->destination_hash == path_request;
}

HttpOverMemory::HttpOverMemory() : HttpOverMemory(RNS::MemoryLinkOptions{}) {}

HttpOverMemory::HttpOverMemory(const RNS::MemoryLinkOptions& link_options)
    : memory_link(RNS::connect_in_memory(*server_stack, *client_stack, link_options)) {}

// The server's identity file lives under the temporary home.
meshlark::HttpServer& HttpOverMemory::make_server(double request_timeout, double read_timeout) {
  server = std::make_unique<meshlark::HttpServer>(kPort, (home.dir() / "server-identity").string(),
                                                  request_timeout, read_timeout, server_stack.reticulum.get());
  return *server;
}

meshlark::HttpServer& HttpOverMemory::make_server(meshlark::HttpServer::Options options) {
  options.identity_path = (home.dir() / "server-identity").string();
  options.stack = server_stack.reticulum.get();
  server = std::make_unique<meshlark::HttpServer>(kPort, std::move(options));
  return *server;
}

void HttpOverMemory::start_server() { server->start(); }

// The server must already exist, since its destination hash addresses the client.
std::unique_ptr<meshlark::HttpClient> HttpOverMemory::make_client(meshlark::HttpClient::Options options) {
  options.stack = client_stack.reticulum.get();
  return std::make_unique<meshlark::HttpClient>(std::string_view(*server->destination_hash()), kPort,
                                                std::move(options));
}

// Counts "Connected: " lines in the cleaned output.
std::size_t HttpOverMemory::links_connected() {
  const auto out = lines.out();
  return static_cast<std::size_t>(
      std::count_if(out.begin(), out.end(), [](const std::string& line) { return line.starts_with("Connected: "); }));
}

std::unique_ptr<meshlark::HttpClient> HttpOverMemory::make_client(double request_timeout, double read_timeout,
                                                                  double connect_timeout) {
  return std::make_unique<meshlark::HttpClient>(std::string_view(*server->destination_hash()), kPort, std::nullopt,
                                                connect_timeout, request_timeout, read_timeout,
                                                client_stack.reticulum.get());
}

HttpOverMemory::Reply HttpOverMemory::fetch(std::string_view method, std::string_view path, meshlark::Body body) {
  auto client = make_client();
  auto response = client->request(path, method, std::nullopt, std::move(body));
  Reply reply;
  reply.status = response->status();
  reply.reason = response->reason();
  reply.headers = response->headers();
  reply.body = read_body(*response);
  return reply;
}

RawHttpLink::RawHttpLink(RNS::Reticulum& client, const std::string& destination_hash, int port) {
  const auto hash = RNS::from_hex(destination_hash);
  // Identity::recall needs the identity that the server's announce delivered along with the path.
  if (!RNS::Transport::await_path(client, hash, 10.0)) throw std::runtime_error("no path to the server");
  RNS::Destination outbound(client, RNS::Identity::recall(client, hash), RNS::Destination::OUT,
                            RNS::Destination::SINGLE, "HTTP", {std::to_string(port)});
  // The promise lives in a shared_ptr so the callback's copy stays valid even if the constructor
  // gives up first.
  auto established = std::make_shared<std::promise<void>>();
  link_.emplace(outbound, [established](RNS::Link) { established->set_value(); });
  if (established->get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    throw std::runtime_error("the link did not come up");
  }
  auto channel = link_->get_channel();
  reader_ = testing_support::create_reader(
      channel, [received = received_](std::size_t ready, testing_support::ChannelReader& reader) {
        if (ready == 0) {
          reader.close();
          return;
        }
        const auto data = reader.read(ready);
        std::lock_guard lock(received->mutex);
        received->text.append(meshlark::as_text(data));
      });
  writer_ = RNS::Buffer::create_writer(0, channel);
}

RawHttpLink::~RawHttpLink() { link_->teardown(); }

bool RawHttpLink::wait_closed(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (link_->status() != RNS::Link::CLOSED) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void RawHttpLink::send(std::string_view bytes, bool end_stream) {
  // Empty writes are skipped; end_stream closes the writer so the peer sees EOF, otherwise flush
  // sends buffered bytes now.
  if (!bytes.empty()) writer_->write(RNS::as_bytes(bytes));
  if (end_stream) {
    writer_->close();
  } else {
    writer_->flush();
  }
}

namespace {
// The size of the whole response at the start of the text (its head, and as many body bytes as
// its content-length says), or 0 while it is not all there.
std::size_t whole_response(std::string_view text) {
  // Example: "\r\n\r\n" found at 34 gives a 38-byte head; with "content-length: 5" the size is 43,
  // returned once 43 bytes are present.
  const auto head_end = text.find("\r\n\r\n");
  if (head_end == std::string::npos) return 0;
  const auto length_at = text.find("content-length: ");
  if (length_at == std::string::npos || length_at > head_end) return head_end + 4;
  // 16 is the length of "content-length: "; stoul stops at the "\r" after the digits, and the
  // header is only found in lowercase.
  const auto length = std::stoul(std::string(text.substr(length_at + 16, 20)));
  const std::size_t size = head_end + 4 + length;
  return text.size() >= size ? size : 0;
}
}  // namespace

// Polls every 10 ms and returns whatever text has arrived, even an incomplete response at the
// deadline.
std::string RawHttpLink::response(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  do {
    {
      std::lock_guard lock(received_->mutex);
      text = received_->text;
    }
    if (whole_response(text) > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return text;
}

std::vector<std::string> RawHttpLink::responses(std::size_t count, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> found;
  for (;;) {
    found.clear();
    std::string text;
    {
      std::lock_guard lock(received_->mutex);
      text = received_->text;
    }
    std::string_view rest = text;
    // Splits back-to-back responses from the start of the text on every poll; 86 bytes holding two
    // 43-byte responses give two.
    for (std::size_t size = whole_response(rest); size > 0 && found.size() < count; size = whole_response(rest)) {
      found.emplace_back(rest.substr(0, size));
      rest.remove_prefix(size);
    }
    // At the deadline it returns however many complete responses there are.
    if (found.size() == count || std::chrono::steady_clock::now() >= deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Shared with each link callback so that the state lives while the stack can still call them.
struct RawHttpServer::Shared {
  std::mutex mutex;
  Script script;
  std::vector<std::thread> answers;
  bool stopped = false;  // no answers start once the server is going away
  // Readers of the links' requests, kept so that the stack delivers them somewhere.
  std::vector<std::shared_ptr<testing_support::ChannelReader>> readers;
};

namespace {

// Runs on its own thread for each link: sends each piece after its pause, then either closes the
// stream (EOF) or tears the link down.
void play(RNS::Link link, const RawHttpServer::Script& script) {
  auto channel = link.get_channel();
  auto writer = RNS::Buffer::create_writer(0, channel);
  try {
    for (const auto& piece : script.pieces) {
      std::this_thread::sleep_for(piece.pause);
      writer->write(RNS::as_bytes(piece.bytes));
      writer->flush();  // each piece leaves on its own, as a scripted peer means it
    }
    if (script.end == RawHttpServer::End::eof) {
      writer->close();
    } else {
      // Waits up to 10 s for the channel to go idle so the pieces already sent are delivered
      // before the teardown.
      channel.wait_idle(10.0);
      link.teardown();
    }
  } catch (const std::exception&) {
    // The client went first.
  }
}

}  // namespace

RawHttpServer::RawHttpServer(RNS::Reticulum& stack, int port) : shared_(std::make_shared<Shared>()) {
  destination_.emplace(stack, RNS::Identity(), RNS::Destination::IN, RNS::Destination::SINGLE, "HTTP",
                       std::vector<std::string>{std::to_string(port)});
  // Each link gets a reader that throws the request bytes away; the script is copied when the link
  // comes up, so a later serve() does not change it.
  destination_->set_link_established_callback([shared = shared_](RNS::Link link) {
    auto reader = testing_support::create_reader(
        link.get_channel(), [](std::size_t ready, testing_support::ChannelReader& channel_reader) {
          if (ready == 0) {
            channel_reader.close();
          } else {
            (void)channel_reader.read(ready);
          }
        });
    std::lock_guard lock(shared->mutex);
    // Once stopped, a late link starts no thread.
    if (shared->stopped) return;
    shared->readers.push_back(std::move(reader));
    shared->answers.emplace_back(play, std::move(link), shared->script);
  });
  destination_->accepts_links(true);
  destination_->announce();
}

RawHttpServer::~RawHttpServer() {
  // Marks stopped under the lock so no new thread starts, then joins outside it so a link callback
  // can still take the mutex.
  destination_.reset();
  std::vector<std::thread> answers;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopped = true;
    answers.swap(shared_->answers);
  }
  for (auto& answer : answers) answer.join();
}

void RawHttpServer::serve(Script script) {
  std::lock_guard lock(shared_->mutex);
  shared_->script = std::move(script);
}

std::string RawHttpServer::destination_hash() const { return destination_->hexhash(); }

// Counts answer threads started, finished or not, which is one per link established.
std::size_t RawHttpServer::links() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->answers.size();
}

}  // namespace testing_support
