#include "imagegen/engine/engine_slots.h"

namespace quillark {

ImageEngineSlots& image_engine_slots() {
  static ImageEngineSlots* slots = new ImageEngineSlots();  // never destroyed: reader threads may outlive main
  return *slots;
}

}  // namespace quillark
