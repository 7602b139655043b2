// The hardware commands: `get_hardware` answers the machine's HardwareInfo from the hardware cache.
//
// Attached once at start-up; the handler runs as an asynchronous task (it may probe, which blocks).
#pragma once

namespace quillark {

class CommandRegistry;

void attach_hardware_commands(CommandRegistry& registry);

}  // namespace quillark
