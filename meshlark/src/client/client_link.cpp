#include "client/client_link.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "http/keep_alive.h"
#include "reticulum/resource_bodies.h"

namespace meshlark {

ClientLink::ClientLink(reticulum::Link link, Release release)
    : _link(std::move(link)), _release(std::move(release)), _silence(reticulum::silence_clock(_link.get_channel())) {}

std::shared_ptr<ClientLink> ClientLink::open(reticulum::Link link, Release release) {
  auto opened = std::make_shared<ClientLink>(std::move(link), std::move(release));
  const reticulum::Channel channel = opened->_link.get_channel();
  opened->_writer = reticulum::create_writer(channel);
  opened->_tap = reticulum::attach_consumer(channel, opened);
  opened->_idle_deadline = std::make_shared<reticulum::StreamDeadline>([weak = std::weak_ptr(opened)] {
    if (auto self = weak.lock(); self && self->_idle_work) self->_idle_work();
  });
  opened->_idle_deadline->set_tap(opened->_tap, opened->_silence);
  if (reticulum::offers_resources(opened->_link)) opened->_take_resources();
  return opened;
}

std::shared_ptr<Exchange> ClientLink::begin(bool asked_keep_alive, std::string_view request_method,
                                            std::optional<double> head_timeout, std::optional<double> read_timeout) {
  auto exchange = std::make_shared<Exchange>();
  exchange->asked_keep_alive = asked_keep_alive;
  exchange->response = std::make_shared<ResponseIO>(request_method, CallbacksIO::Feeding::non_blocking);
  exchange->response->set_timeouts(head_timeout, read_timeout, _silence);
  exchange->response->set_room_function([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->_on_room();
  });
  // The link is free again before the caller sees the end of the body, so a caller that goes on
  // to its next request finds the link in the pool.
  exchange->response->set_complete_function(
      [weak = weak_from_this(), exchange = std::weak_ptr(exchange)] {
        auto self = weak.lock();
        auto completed = exchange.lock();
        if (self && completed) self->_response_done(completed, self->_judge(*completed));
      });
  bool ended = false;
  bool refused = false;
  {
    std::lock_guard lock(_mutex);
    _exchanges.fetch_add(1);
    ended = _ended;
    if (!ended) _current = exchange;
    refused = std::exchange(_refused, false);
  }
  if (ended) {
    // The link's stream is over: the response fails as one that never came.
    exchange->response->finish();
    exchange->settled.set();
    exchange->parts_left.fetch_sub(1);
    return exchange;
  }
  // Bytes that came before (none should) were refused: offer them again to this exchange. The
  // stream is paused only then, so an exchange costs the core no wake-up for it otherwise.
  if (refused) _tap->resume();
  return exchange;
}

void ClientLink::uploading(std::shared_ptr<Reader> body) {
  {
    std::lock_guard lock(_mutex);
    if (!body || !_ended) {
      _upload = std::move(body);
      return;
    }
  }
  body->cancel();
}

void ClientLink::request_done(const std::shared_ptr<Exchange>& exchange) { _part_done(exchange, false); }

void ClientLink::abandon() {
  _unfit.store(true);
  teardown();
}

void ClientLink::after_idle(double seconds, std::function<void()> work, bool on_core) {
  auto arm = [self = shared_from_this(), seconds, work = std::move(work)] {
    self->_idle_work = work;
    self->_idle_deadline->arm(seconds);
  };
  if (on_core) {
    arm();
  } else {
    _tap->post(std::move(arm));
  }
}

void ClientLink::teardown() noexcept {
  try {
    _link.teardown();
  } catch (const std::exception&) {
    // The stack is gone, and the link with it.
  }
}

void ClientLink::teardown_later() {
  _tap->post([link = _link]() mutable { link.teardown(); });
}

// ---------------------------------------------------------------------------------------------
// Core thread

std::size_t ClientLink::on_stream_data(reticulum::ByteView data) {
  std::shared_ptr<Exchange> exchange;
  bool asked = false;
  {
    std::lock_guard lock(_mutex);
    exchange = _current;
    asked = _exchanges.load() > 0;
    // Told under the lock that saw no exchange, so the next begin() resumes the stream.
    if (!exchange && (!asked || _unfit.load())) _refused = true;
  }
  if (!exchange) {
    if (!asked || _unfit.load()) return 0;  // nothing asked yet: left waiting
    // Bytes no request asked for: the server and this client disagree about the stream.
    _unfit.store(true);
    teardown_later();
    return data.size();
  }
  std::size_t taken = 0;
  try {
    taken = exchange->response->feed(data);
  } catch (const std::exception&) {
    // Not HTTP: the response records why, and that is the exchange's answer, given at once (a
    // request waiting to know whether to go again takes it); the link is of no further use.
    _unfit.store(true);
    if (!exchange->answered.exchange(true)) exchange->settled.set();
    _response_done(exchange, false);
    return data.size();
  }
  if (taken > 0 && !exchange->answered.exchange(true)) exchange->settled.set();
  if (!exchange->head_seen && exchange->response->head_complete()) _note_head(*exchange);
  if (exchange->response->message_complete() && taken < data.size()) {
    // More than the answer: nothing follows a response but the next one asked for.
    _unfit.store(true);
    teardown_later();
    return data.size();
  }
  return taken;
}

void ClientLink::on_stream_end(bool eof_seen) {
  if (_resource_offset < _resource_body.size()) {
    _end_after_body = true;  // the body came before the end: it is taken first
    return;
  }
  (void)eof_seen;
  std::shared_ptr<Exchange> exchange;
  std::shared_ptr<Reader> upload;
  {
    std::lock_guard lock(_mutex);
    _ended = true;
    exchange = _current;
    upload = std::move(_upload);
  }
  if (upload) upload->cancel();
  _unfit.store(true);
  if (!exchange) return;
  exchange->response->finish();  // a response cut short, or none at all, fails its reader
  exchange->settled.set();
  _response_done(exchange, false);
}

bool ClientLink::_judge(Exchange& exchange) {
  if (!exchange.asked_keep_alive || _unfit.load()) return false;
  exchange.idle_limit = keep_alive::reuse_limit(exchange.response->framing(), exchange.response->callbacks().headers(),
                                                _link.rtt().value_or(0.0));
  return exchange.idle_limit.has_value();
}

void ClientLink::_response_done(const std::shared_ptr<Exchange>& exchange, bool reusable) {
  {
    std::lock_guard lock(_mutex);
    if (_current == exchange) _current.reset();
  }
  exchange->reusable.store(reusable);
  _part_done(exchange, true);
}

void ClientLink::_part_done(const std::shared_ptr<Exchange>& exchange, bool on_core) {
  if (exchange->parts_left.fetch_sub(1) != 1) return;
  const bool reusable = exchange->reusable.load() && !_unfit.load() && !closed();
  _release(shared_from_this(), *exchange, reusable, on_core);
}

// ---------------------------------------------------------------------------------------------
// Resource bodies

void ClientLink::_on_room() {
  _tap->resume();
  if (_resource_offset < _resource_body.size()) {
    _tap->post([self = shared_from_this()] { self->_feed_resource_body(); });
  }
}

// A resource is taken only as the body the current answer's head announced, of that size.
void ClientLink::_take_resources() {
  _link.set_resource_strategy(reticulum::Link::ACCEPT_APP);
  _link.set_resource_callback([weak = weak_from_this()](const RNS::ResourceAdvertisement& offer) {
    auto self = weak.lock();
    if (!self) return false;
    std::lock_guard lock(self->_mutex);
    return self->_current && self->_current->resource_body_size.load() == offer.get_data_size();
  });
  _link.set_resource_started_callback([weak = weak_from_this()](RNS::Resource resource) {
    auto self = weak.lock();
    auto exchange = self ? self->_current_exchange() : nullptr;
    if (!exchange) return;
    // Parts arriving are not silence: a body read waiting for them waits on.
    resource.set_progress_callback([response = std::weak_ptr(exchange->response)](RNS::Resource) {
      if (auto held = response.lock()) held->note_progress();
    });
  });
  _link.set_resource_concluded_callback([weak = weak_from_this()](RNS::Resource resource) {
    auto self = weak.lock();
    auto exchange = self ? self->_current_exchange() : nullptr;
    if (!exchange) return;
    self->_tap->post([self, exchange, complete = resource.status() == RNS::Resource::COMPLETE, body = resource.data()]() mutable {
      self->_resource_concluded(std::move(exchange), complete, std::move(body));
    });
  });
}

std::shared_ptr<Exchange> ClientLink::_current_exchange() {
  std::lock_guard lock(_mutex);
  return _current;
}

void ClientLink::_note_head(Exchange& exchange) {
  exchange.head_seen = true;
  const HeaderMap headers = exchange.response->callbacks().headers();
  if (!reticulum::answer_body_by_resource(headers)) return;
  // The body must be framed by its length: an answer without one takes no resource.
  const std::size_t size = exchange.response->framing().content_length.value_or(0);
  exchange.resource_body_size.store(size);
}

void ClientLink::_resource_concluded(std::shared_ptr<Exchange> exchange, bool complete, Bytes body) {
  {
    std::lock_guard lock(_mutex);
    if (_current != exchange) return;
  }
  if (!complete) {
    // The announced body will not come: the response fails as one cut short.
    _unfit.store(true);
    exchange->response->finish();
    _response_done(exchange, false);
    teardown_later();
    return;
  }
  _resource_body = std::move(body);
  _resource_offset = 0;
  _feed_resource_body();
}

// Offers the resource body to the response as stream bytes, as far as its pipe has room.
void ClientLink::_feed_resource_body() {
  while (_resource_offset < _resource_body.size()) {
    const std::size_t taken = on_stream_data(reticulum::ByteView(_resource_body).subspan(_resource_offset));
    if (taken == 0) return;  // the pipe is full: its room function comes back here
    _resource_offset += taken;
  }
  Bytes().swap(_resource_body);
  _resource_offset = 0;
  if (std::exchange(_end_after_body, false)) on_stream_end(true);
}

}  // namespace meshlark
