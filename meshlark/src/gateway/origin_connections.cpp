#include "gateway/origin_connections.h"

#include <array>

#include "meshlark/errors.h"

namespace meshlark::gateway {

namespace {

// Whether an idle connection can carry a request: the server has not closed it, and sent
// nothing nobody asked for.
bool still_quiet(TcpStream& connection) {
  std::array<std::uint8_t, 1> probe{};
  try {
    connection.read_some(probe, Milliseconds(0));
    return false;  // the end of the stream, or bytes out of turn
  } catch (const TimeoutError&) {
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::unique_ptr<TcpStream> OriginConnections::take() {
  std::vector<Idle> expired;  // closed outside the lock
  std::unique_ptr<TcpStream> found;
  {
    std::lock_guard lock(_mutex);
    const auto now = Clock::now();
    while (!_idle.empty() && !found) {
      Idle last = std::move(_idle.back());
      _idle.pop_back();
      if (now - last.since < idle_limit && still_quiet(*last.connection)) {
        found = std::move(last.connection);
      } else {
        expired.push_back(std::move(last));
      }
    }
  }
  return found;
}

std::unique_ptr<TcpStream> OriginConnections::open() const { return connect_tcp(_host, _port, _connect_timeout); }

void OriginConnections::give_back(std::unique_ptr<TcpStream> connection) {
  std::unique_ptr<TcpStream> dropped;
  std::lock_guard lock(_mutex);
  const auto now = Clock::now();
  // The oldest go first: they are the likeliest to be closed by the server.
  std::erase_if(_idle, [now](const Idle& idle) { return now - idle.since >= idle_limit; });
  if (_capacity == 0) return;
  if (_idle.size() >= _capacity) {
    dropped = std::move(_idle.front().connection);
    _idle.erase(_idle.begin());
  }
  _idle.push_back({std::move(connection), now});
}

}  // namespace meshlark::gateway
