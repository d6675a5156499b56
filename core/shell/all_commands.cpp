// The one place that knows every subsystem: the table and its argument rules stay linkable
// without them (the bridge's fuzz target uses the table alone).
#include "library/commands.hpp"
#include "online/commands.hpp"
#include "p2p/commands.hpp"
#include "shell/command_table.hpp"
#include "shell/shell_commands.hpp"
#include "update/commands.hpp"

namespace djt::shell {

CommandTable build_command_table() {
  CommandTable table;
  register_shell_commands(table);
  library::register_library_commands(table);
  p2p::register_p2p_commands(table);
  online::register_online_commands(table);
  update::register_update_commands(table);
  table.require_every_handler();
  return table;
}

}  // namespace djt::shell
