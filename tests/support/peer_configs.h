#pragma once

#include <string>

#include "support/temp_dir.h"

namespace testing_support {

// Writes a config file into dir for a standalone stack (no shared instance) with one TCP
// interface: a server listening on 127.0.0.1:port, or a client connecting to it.
void write_tcp_server_config(const TempDir& dir, int port, int loglevel = 2);
void write_tcp_client_config(const TempDir& dir, int port, int loglevel = 2);

}  // namespace testing_support
