// Loads each path given as an attachment, as `load_attachments` does, and prints the kind, the size
// of its data and its error: the unit of work scripts/bench-attachments times against its peers.
#include <cstdio>

#include "attach/attachment.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const quillark::Attachment a = quillark::load_attachment(argv[i]);
    std::printf("%s\t%s\t%zu\t%s\n", argv[i], a.kind.c_str(), a.data.size(), a.error.c_str());
  }
  return 0;
}
