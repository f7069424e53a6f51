# Finds libsodium (the Debian package libsodium-dev) and provides the target Sodium::Sodium.
# meshlark's CMake package installs this module beside its config file, so a program that links
# a static rns finds libsodium the same way.
#
#   SODIUM_INCLUDE_DIR, SODIUM_LIBRARY - cache entries; set them for other places
include(FindPackageHandleStandardArgs)
find_path(SODIUM_INCLUDE_DIR sodium.h)
find_library(SODIUM_LIBRARY NAMES sodium)
find_package_handle_standard_args(Sodium REQUIRED_VARS SODIUM_LIBRARY SODIUM_INCLUDE_DIR
  REASON_FAILURE_MESSAGE "libsodium is not installed (on Debian: libsodium-dev)")
mark_as_advanced(SODIUM_INCLUDE_DIR SODIUM_LIBRARY)

if(Sodium_FOUND AND NOT TARGET Sodium::Sodium)
  add_library(Sodium::Sodium UNKNOWN IMPORTED)
  set_target_properties(Sodium::Sodium PROPERTIES
    IMPORTED_LOCATION "${SODIUM_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${SODIUM_INCLUDE_DIR}")
endif()
