// Local model server: the running `ModelServerProcess` held in AppState.
//
// The process record and its launcher arrive with the model-server module; AppState already holds the
// shared slot its threads will keep.
#pragma once

namespace quillark {

struct ModelServerProcess {};

}  // namespace quillark
