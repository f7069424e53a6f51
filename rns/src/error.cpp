/*
 * Turns a filesystem error on a path into a short, readable reason. When the error code alone does
 * not say which part of the path is at fault, it looks at the disk to find out.
 */
#include "rns/error.h"

#include <optional>

namespace RNS {

namespace fs = std::filesystem;

namespace {

// The nearest of path and its ancestors that exists and is no directory.
std::optional<fs::path> file_in_the_way(const fs::path& path) {
  std::error_code ignored;
  // Walks up toward the root; the break stops at a root, whose parent is itself.
  for (fs::path at = path; !at.empty(); at = at.parent_path()) {
    if (fs::exists(at, ignored) && !fs::is_directory(at, ignored)) return at;
    if (at == at.parent_path()) break;
  }
  return std::nullopt;
}

}  // namespace

std::string describe_path_failure(const fs::path& path, std::error_code code) {
  if (path.empty()) return "the path is empty";
  if (code == std::errc::not_a_directory || code == std::errc::file_exists) {
    if (const auto file = file_in_the_way(path)) {
      // For example, creating /a/b/c when /a is a regular file gives "/a is a file, not a
      // directory".
      return *file == path ? "a file of that name is in the way" : file->string() + " is a file, not a directory";
    }
  }
  // The missing parent is named only when it really is absent; otherwise the later checks and the
  // code's own message apply.
  if (code == std::errc::no_such_file_or_directory && path.has_parent_path()) {
    std::error_code ignored;
    const fs::path parent = path.parent_path();
    if (!fs::exists(parent, ignored)) return "the directory " + parent.string() + " does not exist";
  }
  if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) return "permission denied";
  if (code == std::errc::is_a_directory) return "it is a directory";
  if (code == std::errc::read_only_file_system) return "the file system is read-only";
  return code.message();
}

}  // namespace RNS
