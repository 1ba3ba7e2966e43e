// What a second start of the program asks of the copy that runs already. A start with no such
// argument (a click on the launcher, a start at login) brings the running window forward; the
// desktop's own key bindings and the launcher's actions pass one of these instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro {

enum class InstanceCommand { show, toggle, quit };

// The command a start's arguments (the program first) ask for: the first of "--show", "--toggle"
// and "--quit", else show. Every other argument is no command.
InstanceCommand instance_command(const std::vector<std::string>& arguments);

// Its name between copies: "show", "toggle" or "quit".
std::string_view instance_command_name(InstanceCommand command);
std::optional<InstanceCommand> parse_instance_command(std::string_view name);

}  // namespace lumaro
