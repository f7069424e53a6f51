#pragma once

#include <filesystem>

#include "meshlark/server/handler.h"

namespace meshlark {

struct StaticFilesOptions {
  // A directory without index.html is answered with a page listing its entries (else 404).
  bool list_directories = false;
};

// A handler that serves the files under `root`, for HttpServer::set_default_handler or a route:
// GET and HEAD (others get 405); a directory's index.html (a directory asked for without its
// trailing slash is redirected to it), or a listing of it where the options ask for one;
// Content-Type from the file's extension (/etc/mime.types where it exists); Date; a strong
// ETag with If-None-Match and Last-Modified with If-Modified-Since (304); one byte range (206,
// or 416 when it lies beyond the file). Bodies are read from the file while they are sent.
// Nothing outside `root` is served: ".." and "." segments (also percent-encoded), encoded
// slashes and links that lead out of the directory get 403, missing files and anything but
// files and directories (FIFOs, devices, sockets) 404. Files are opened relative to the
// directory opened at the start, name by name, so renaming or linking inside it while
// requests run leads nowhere outside either.
//
// InvalidValueError when `root` is not a directory.
HandlerType static_files(const std::filesystem::path& root, StaticFilesOptions options = {});

}  // namespace meshlark
