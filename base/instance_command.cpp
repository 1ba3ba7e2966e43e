#include "base/instance_command.h"

#include <array>
#include <utility>

namespace lumaro {
namespace {

constexpr std::array<std::pair<InstanceCommand, std::string_view>, 3> kNames{{
    {InstanceCommand::show, "show"},
    {InstanceCommand::toggle, "toggle"},
    {InstanceCommand::quit, "quit"},
}};

}  // namespace

InstanceCommand instance_command(const std::vector<std::string>& arguments) {
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (!argument.starts_with("--")) continue;
    if (auto command = parse_instance_command(argument.substr(2))) return *command;
  }
  return InstanceCommand::show;
}

std::string_view instance_command_name(InstanceCommand command) {
  for (const auto& [known, name] : kNames) {
    if (known == command) return name;
  }
  return "show";
}

std::optional<InstanceCommand> parse_instance_command(std::string_view name) {
  for (const auto& [command, known] : kNames) {
    if (known == name) return command;
  }
  return std::nullopt;
}

}  // namespace lumaro
