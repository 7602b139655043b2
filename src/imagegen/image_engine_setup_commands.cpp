#include "imagegen/image_engine_setup_commands.h"

#include "commands/dispatch.h"
#include "imagegen/image_engine_record.h"

namespace quillark {

namespace {

EngineRecordOptions record_options(const ImageEngineSetupOptions& options) {
  return options.dirs ? image_engine_record_options(*options.dirs) : image_engine_record_options();
}

}  // namespace

void attach_image_engine_setup_commands(CommandRegistry& registry, const ImageEngineSetupOptions& options) {
  registry.attach("image_engine_status",
                  [options](CommandContext&) -> Result<Json> { return image_engine_status(record_options(options)); });
}

}  // namespace quillark
