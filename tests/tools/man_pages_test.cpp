// Every option a tool's --help lists is described in its man page, so the pages keep up with
// the tools.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/child_process.h"

using namespace std::chrono_literals;

namespace {

// The option names in --help output: the first column of each line that starts with "-".
std::vector<std::string> listed_options(const std::string& help) {
  std::vector<std::string> options;
  std::istringstream lines(help);
  const std::regex option_line(R"(^\s+(-[^ ]*))");
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, option_line)) continue;
    std::istringstream names(match[1].str());
    for (std::string name; std::getline(names, name, ',');) options.push_back(name);
  }
  return options;
}

// The page's text with troff's escaped hyphens made plain.
std::string man_page_text(const std::string& tool) {
  std::ifstream file(std::filesystem::path(MESHLARK_SOURCE_DIR) / "docs" / "man" / (tool + ".1"));
  std::string text{std::istreambuf_iterator<char>(file), {}};
  return std::regex_replace(text, std::regex(R"(\\-)"), "-");
}

}  // namespace

TEST(ManPages, DescribeEveryOption) {
  for (const std::string program : {MESHLARK_CLIENT_PATH, MESHLARK_SERVER_PATH, MESHLARK_PROXY_PATH,
                                      MESHLARK_NODE_PATH}) {
    const std::string tool = std::filesystem::path(program).filename().string();
    testing_support::ChildProcess help(program, {"--help"});
    ASSERT_EQ(help.wait(10s), 0) << tool;
    const auto options = listed_options(help.output());
    EXPECT_GE(options.size(), 5u) << help.output();
    const std::string page = man_page_text(tool);
    ASSERT_FALSE(page.empty()) << "no man page for " << tool;
    for (const auto& option : options) {
      EXPECT_NE(page.find(option), std::string::npos) << tool << " " << option;
    }
  }
}
