// A child for the history tests: prepends one record to the history file named by argv[1] (the record
// carries the path argv[2]) again and again, printing the number of saves after each, until killed.
#include <cstdio>
#include <string>

#include "imagegen/works/works_history.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  quillark::ImageRecord record;
  record.path = argv[2];
  record.prompt = std::string(200, 'p');
  record.model = "saver";
  record.secs = 1.5;
  for (long n = 1; n <= 1'000'000; ++n) {
    record.seed = n;
    quillark::prepend_image_records(argv[1], {record});
    std::printf("%ld\n", n);
    std::fflush(stdout);
  }
  return 0;
}
