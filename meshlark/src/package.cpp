#include "meshlark/version.h"

// Keeps the version text in the library itself, so `strings` on a binary shows it.
namespace meshlark {
extern const char* const version_text = version;
}  // namespace meshlark
