// quillark-update-sign: the maker's signing tool for program updates (built with the tests).
//
//   quillark-update-sign keygen <secret-key-file>   writes a new secret key (hex, mode 0600) and prints
//                                                   the public key to configure the build with
//   quillark-update-sign sign <secret-key-file> <file>   writes <file>.sig beside the file
//
// Exit code 0 on success, 1 with the reason on standard error otherwise.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/signature.h"
#include "util/file_read.h"
#include "util/text.h"

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "quillark-update-sign: %s\n", why.c_str());
  return 1;
}

bool write_private(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillark;
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "keygen" && argc == 3) {
    auto key = make_signing_key();
    if (!key) return fail(key.error());
    if (!write_private(argv[2], key->secret_hex + "\n"))
      return fail(std::string("cannot write ") + argv[2] + " (it must not exist yet)");
    std::printf("%s\n", key->public_hex.c_str());
    return 0;
  }
  if (command == "sign" && argc == 4) {
    auto secret = read_whole_file(argv[2], 4096);
    if (!secret) return fail(std::string("cannot read ") + argv[2]);
    auto signature = sign_file(argv[3], trim(*secret));
    if (!signature) return fail(signature.error());
    std::ofstream out(std::string(argv[3]) + ".sig", std::ios::binary | std::ios::trunc);
    out.write(signature->data(), static_cast<std::streamsize>(signature->size()));
    if (!out.flush()) return fail(std::string("cannot write ") + argv[3] + ".sig");
    return 0;
  }
  return fail("usage: quillark-update-sign keygen <secret-key-file> | sign <secret-key-file> <file>");
}
