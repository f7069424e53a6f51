// Every tool the build makes (and installs) has a man page, and every option its --help lists is
// described there, so the pages keep up with the tools.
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

// The programs the build made: every executable meshlark-* beside the client.
std::vector<std::filesystem::path> built_tools() {
  std::vector<std::filesystem::path> tools;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(MESHLARK_CLIENT_PATH).parent_path())) {
    const auto name = entry.path().filename().string();
    if (entry.is_regular_file() && name.starts_with("meshlark-") &&
        (entry.status().permissions() & std::filesystem::perms::owner_exec) != std::filesystem::perms::none) {
      tools.push_back(entry.path());
    }
  }
  return tools;
}

}  // namespace

TEST(ManPages, DescribeEveryToolAndOption) {
  const auto tools = built_tools();
  EXPECT_GE(tools.size(), 4u);
  for (const auto& program : tools) {
    const std::string tool = program.filename().string();
    testing_support::ChildProcess help(program.string(), {"--help"});
    ASSERT_EQ(help.wait(10s), 0) << tool;
    const auto options = listed_options(help.output());
    EXPECT_GE(options.size(), 4u) << help.output();
    const std::string page = man_page_text(tool);
    ASSERT_FALSE(page.empty()) << "no man page for " << tool;
    for (const auto& option : options) {
      EXPECT_NE(page.find(option), std::string::npos) << tool << " " << option;
    }
  }
}
