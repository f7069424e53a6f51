#include "meshlark/server/http_server.h"

#include <exception>
#include <thread>

#include "meshlark/compat/lines.h"
#include "meshlark/reticulum/identity_store.h"
#include "server/lifeline.h"

namespace meshlark {

HttpServer::HttpServer(int port, std::optional<std::string> identity_path, double request_timeout,
                       double read_timeout, reticulum::Stack* stack)
    : _port(port),
      _identity_path(reticulum::identity_path_or_default(identity_path)),
      _request_timeout(request_timeout),
      _read_timeout(read_timeout),
      _stack(stack),
      _lifeline(std::make_shared<ServerLifeline>(*this)) {}

HttpServer::~HttpServer() {
  try {
    stop();
  } catch (const std::exception&) {
    // The stack went first; it took the destination's links with it.
  }
  _lifeline->retire();
}

reticulum::Identity HttpServer::_load_or_create_identity() const {
  return reticulum::load_or_create_identity(_identity_path);
}

void HttpServer::start() {
  reticulum::Stack& stack = reticulum::stack_or_default(_stack);
  const reticulum::Identity identity = _load_or_create_identity();
  // The same identity names the same destination, which links may still hold: keep it. Any
  // other replaces it, and the old one must go first, since one hash registers only once.
  if (!_destination || _destination->hash() != reticulum::http_destination_hash(identity, _port)) {
    _destination.reset();
    _destination.emplace(
        reticulum::http_destination(stack, identity, reticulum::Destination::IN, _port));
  }
  _running = true;
  _destination->set_link_established_callback([lifeline = _lifeline](reticulum::Link link) {
    if (auto server = lifeline->enter()) server->on_link_established(std::move(link));
  });
  _destination->accepts_links(true);
  _destination->announce();
}

void HttpServer::stop() {
  _running = false;
  if (_destination) _destination->accepts_links(false);
}

std::optional<std::string> HttpServer::destination_hash() const {
  if (!_destination) return std::nullopt;
  return _destination->hexhash();
}

void HttpServer::on_link_established(reticulum::Link link) {
  write_line(LineStream::out, "Connected: " + link.to_string());
  // What the link's callbacks keep for the link's life: its request stream, and the reader,
  // which the stack itself holds only weakly.
  struct LinkPlumbing {
    std::shared_ptr<RequestIO> request_io = std::make_shared<RequestIO>();
    std::shared_ptr<reticulum::ChannelReader> reader;
  };
  auto plumbing = std::make_shared<LinkPlumbing>();
  plumbing->request_io->set_timeouts(_request_timeout, _read_timeout);
  link.set_link_closed_callback([lifeline = _lifeline, keep = plumbing](reticulum::Link closed) {
    if (auto server = lifeline->enter()) server->on_link_closed(std::move(closed));
  });
  const reticulum::Channel channel = link.get_channel();
  plumbing->reader = reticulum::create_reader(
      channel, [lifeline = _lifeline, request_io = plumbing->request_io](
                   std::size_t ready, reticulum::ChannelReader& reader) {
        if (auto server = lifeline->enter()) {
          server->on_reader_ready(ready, reader, *request_io);
          return;
        }
        reader.close();
        request_io->close();
      });
  auto writer = reticulum::create_writer(channel);
  _start_request_thread(std::move(link), plumbing->request_io, std::move(writer));
}

void HttpServer::on_reader_ready(std::size_t ready, reticulum::ChannelReader& reader,
                                 RequestIO& request_io) {
  if (ready == 0) {
    reader.close();
    request_io.finish();
    return;
  }
  const Bytes data = reader.read(ready);
  try {
    // Bytes after the request are not taken into it (write returns fewer): one request per
    // link is answered, and what a peer sends after it is left unread.
    (void)request_io.write(data);
  } catch (const std::exception&) {
    // Not HTTP: nothing more of this link is read; the stream remembers why it ended, and the
    // request thread answers 400.
    reader.close();
    return;
  }
  request_io.flush();
}

void HttpServer::on_link_closed(reticulum::Link link) {
  write_line(LineStream::out, "Closed: " + link.to_string());
}

void HttpServer::_start_request_thread(reticulum::Link link, std::shared_ptr<RequestIO> request_io,
                                       std::shared_ptr<reticulum::ChannelWriter> writer) {
  auto visit = _lifeline->enter();
  if (!visit) return;
  const auto tracked = _lifeline->track({link, request_io});
  std::thread([visit = std::move(visit), lifeline = _lifeline, tracked, link = std::move(link),
               request_io = std::move(request_io), writer = std::move(writer)]() mutable {
    try {
      visit->handle_request(link, *request_io, *writer);
    } catch (const std::exception& error) {
      write_line(LineStream::err, "Request on " + link.to_string() + " failed: " + error.what());
    } catch (...) {
      write_line(LineStream::err, "Request on " + link.to_string() + " failed");
    }
    // Every path closes the stream; this one also covers failures before it was closed, so
    // the link's feeding thread is never left waiting for a reader.
    request_io->close();
    lifeline->untrack(tracked);
    writer.reset();
    request_io.reset();
    visit = {};
  }).detach();
}

}  // namespace meshlark
