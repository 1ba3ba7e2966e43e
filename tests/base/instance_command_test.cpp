/*
 * Checks how command-line arguments become an instance command, and that the commands' names can
 * be turned back into commands. The two directions treat unknown input differently: an
 * unrecognised argument is passed over and show is the fallback, while an unrecognised name gives
 * no command.
 */
#include "base/instance_command.h"

#include <gtest/gtest.h>

namespace lumaro {
namespace {

TEST(InstanceCommand, TheFirstCommandArgumentCountsAndEverythingElseIsAShow) {
  struct Case {
    std::vector<std::string> arguments;
    InstanceCommand expected;
  } cases[] = {
      {{"lumaro-calendar"}, InstanceCommand::show},
      {{}, InstanceCommand::show},
      {{"lumaro-calendar", "--toggle"}, InstanceCommand::toggle},
      {{"lumaro-calendar", "--quit"}, InstanceCommand::quit},
      {{"lumaro-calendar", "--show"}, InstanceCommand::show},
      {{"lumaro-calendar", "--start-minimised", "--quit", "--toggle"}, InstanceCommand::quit},
      // The program's own name is no argument, and only the exact options count.
      {{"--quit"}, InstanceCommand::show},
      {{"lumaro-calendar", "quit", "-quit", "--QUIT", "--quit=yes", "--toggled"}, InstanceCommand::show},
  };
  // In the row with three options, --start-minimised is skipped and --quit wins over the later
  // --toggle.
  for (const Case& c : cases) {
    EXPECT_EQ(instance_command(c.arguments), c.expected) << testing::PrintToString(c.arguments);
  }
}

TEST(InstanceCommand, NamesGoBothWays) {
  for (auto command : {InstanceCommand::show, InstanceCommand::toggle, InstanceCommand::quit}) {
    EXPECT_EQ(parse_instance_command(instance_command_name(command)), command);
  }
  // Unknown and empty names must not turn into show.
  EXPECT_EQ(parse_instance_command("hide"), std::nullopt);
  EXPECT_EQ(parse_instance_command(""), std::nullopt);
}

}  // namespace
}  // namespace lumaro
