#pragma once

// meshlark - HTTP/1.1 over Reticulum Network Stack. The library's two entry points, HttpServer
// and HttpClient, and its version text.
#include "meshlark/client/http_client.h"
#include "meshlark/server/http_server.h"
#include "meshlark/version.h"
