// The attachment commands: `load_attachments(paths)` and `pick_attachments()` (the open-file dialog,
// then loading), both asynchronous, both answering a list of Attachment records in order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "commands/dialogs.h"

namespace quillark {

class CommandRegistry;

// The dialog of `pick_attachments`: title, the one filter of every attachment extension, several files.
OpenFilesRequest attachment_picker_request();

void attach_attach_commands(CommandRegistry& registry);

}  // namespace quillark
