#include "server/destination_claim.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "meshlark/errors.h"

namespace meshlark {

namespace {

// "\0meshlark/serves/<configuration>/<destination>": the configuration by a short hash of its
// directory's canonical path, so the name stays within a socket address.
std::string claim_name(reticulum::Stack& stack, const Bytes& destination_hash) {
  std::error_code unknown;
  const auto directory = std::filesystem::weakly_canonical(stack.configdir(), unknown);
  const std::string configuration = unknown ? stack.configdir() : directory.string();
  const Bytes configuration_hash = reticulum::Identity::full_hash(to_bytes(configuration));
  return std::string(1, '\0') + "meshlark/serves/" +
         reticulum::hex(ReadableBuffer(configuration_hash.data(), 8)) + "/" + reticulum::hex(destination_hash);
}

}  // namespace

DestinationClaim::DestinationClaim(reticulum::Stack& stack, const Bytes& destination_hash, const std::string& what)
    : _destination_hash(destination_hash) {
  const std::string name = claim_name(stack, destination_hash);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  _socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a socket there is no telling: the server goes on, as it always did.
  if (_socket < 0) return;
  if (::bind(_socket, reinterpret_cast<const sockaddr*>(&address), length) == 0) return;
  const int error = errno;
  ::close(_socket);
  _socket = -1;
  if (error != EADDRINUSE) return;
  throw RuntimeError("The destination " + reticulum::hex(destination_hash) + " (" + what +
                     ") is already served by another program on this machine with the Reticulum config " +
                     stack.configdir() + ": give this server another port or another identity file");
}

DestinationClaim::~DestinationClaim() {
  if (_socket >= 0) ::close(_socket);
}

}  // namespace meshlark
