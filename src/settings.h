// Settings and data folders: the persisted `Settings` record.
//
// The record's fields, reader and writer arrive with the settings module; AppState already holds it.
#pragma once

namespace quillark {

struct Settings {};

}  // namespace quillark
