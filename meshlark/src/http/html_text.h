#pragma once

#include <string>
#include <string_view>

namespace meshlark {

// Text made safe to stand in HTML, in element content and in quoted attribute values alike.
std::string escape_html(std::string_view text);

}  // namespace meshlark
