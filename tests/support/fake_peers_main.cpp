// quillark-fakepeers: the project's fake hubs (support/fake_hub.h) as a program, for tests that drive
// the program from outside C++ (the browser tests). Each fake hub plays the hub, the public mirror,
// ModelScope or a download line, by the address it is given as.
//
// In, one request per line:  {"id": <any>, "op": "<name>", ...}      Out: {"id": <id>, "ok": ...} or
// {"id": <id>, "err": "<text>"}. Operations:
//   start                                     a new fake hub; answers {"hub": n, "base": "http://127.0.0.1:p"}
//   repo    hub, repo, siblings [{rfilename, size}]     the repository record
//   search  hub, hits [{id, downloads, likes}], search (optional: only for that text)
//   file    hub, repo, path, and text (the bytes), gguf_mib (a tiny GGUF with that many MiB of
//           tensor data) or vocab (a loadable random-weight llama with the tokenizer of that
//           vocabulary GGUF, which the real llama-server runs); answers the file's size
//   script  hub, path, status, body, content_type, kind ("answer", "drop", "stall"), times
//   pace    hub, bytes_per_second (0: at once)
//   requests hub, path                        how many requests that path received
//   write_gguf path, gguf_mib                 writes such a tiny GGUF to a file
// It serves until its input ends. Tests only; it listens on 127.0.0.1 and reaches nothing else.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/fake_hub.h"
#include "support/gguf_writer.h"
#include "util/json.h"

namespace quillark::testing {
namespace {

// A small llama-shaped GGUF whose one tensor holds `mib` MiB of float data: the reader lists it as a
// model, and the file is large enough for a download to show its progress.
std::string tiny_gguf(std::uint64_t mib) {
  GgufWriter writer;
  writer.str("general.architecture", "llama")
      .str("general.name", "tiny")
      .u32("llama.block_count", 2)
      .u32("llama.context_length", 2048)
      .u32("llama.embedding_length", 64)
      .u32("llama.feed_forward_length", 128)
      .u32("llama.attention.head_count", 4)
      .u32("llama.attention.head_count_kv", 4)
      .u32("general.file_type", 15);
  const std::uint64_t floats = mib * 1048576 / 4;
  std::string data(floats * 4, '\0');
  for (std::size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i / 4096);
  writer.tensor("token_embd.weight", {64, floats / 64}, 0, std::move(data));
  return writer.bytes();
}

// The bytes of a loadable tiny llama (support/gguf_writer.h) with the tokenizer of `vocab`.
std::string loadable_gguf(const std::filesystem::path& vocab) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("quillark-fakepeers-" + std::to_string(::getpid()) + ".gguf");
  write_tiny_llama(file, vocab, {.layers = 2, .width = 64, .context = 8192, .name = "tiny-chat"});
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(file);
  return bytes;
}

class Peers {
 public:
  Json handle(const Json& request) {
    const std::string op = request.value("op", "");
    if (op == "write_gguf") {
      std::ofstream out(request.at("path").get<std::string>(), std::ios::binary);
      out << tiny_gguf(request.at("gguf_mib").get<std::uint64_t>());
      if (!out.flush()) throw std::runtime_error("cannot write " + request.at("path").get<std::string>());
      return nullptr;
    }
    if (op == "start") {
      hubs_.push_back(std::make_unique<FakeHub>());
      return Json{{"hub", hubs_.size() - 1}, {"base", hubs_.back()->base()}};
    }
    FakeHub& hub = *hubs_.at(request.at("hub").get<std::size_t>());
    if (op == "repo") {
      std::vector<FakeSibling> siblings;
      for (const Json& s : request.at("siblings")) {
        FakeSibling sibling{s.at("rfilename").get<std::string>(), std::nullopt, std::nullopt};
        if (s.contains("size")) sibling.size = s.at("size").get<std::uint64_t>();
        siblings.push_back(std::move(sibling));
      }
      hub.set_repo(request.at("repo").get<std::string>(), siblings);
      return nullptr;
    }
    if (op == "search") {
      std::vector<FakeHit> hits;
      for (const Json& h : request.at("hits")) {
        hits.push_back({h.at("id").get<std::string>(), h.value("downloads", std::uint64_t{0}),
                        h.value("likes", std::uint64_t{0}), std::nullopt});
      }
      std::optional<std::string> search;
      if (request.contains("search")) search = request.at("search").get<std::string>();
      hub.set_search(hits, search);
      return nullptr;
    }
    if (op == "file") {
      std::string bytes = request.contains("gguf_mib") ? tiny_gguf(request.at("gguf_mib").get<std::uint64_t>())
                          : request.contains("vocab")  ? loadable_gguf(request.at("vocab").get<std::string>())
                                                       : request.value("text", std::string());
      const std::size_t size = bytes.size();
      hub.set_file(request.at("repo").get<std::string>(), request.at("path").get<std::string>(), std::move(bytes));
      return size;
    }
    if (op == "script") {
      FakeReply reply;
      const std::string kind = request.value("kind", "answer");
      reply.kind = kind == "drop"    ? FakeReply::Kind::drop
                   : kind == "stall" ? FakeReply::Kind::stall
                                     : FakeReply::Kind::answer;
      reply.status = request.value("status", 200);
      reply.body = request.value("body", std::string());
      reply.content_type = request.value("content_type", std::string("application/json"));
      reply.times = request.value("times", -1);
      hub.script(request.at("path").get<std::string>(), std::move(reply));
      return nullptr;
    }
    if (op == "pace") {
      hub.set_file_pace(request.at("bytes_per_second").get<std::uint64_t>());
      return nullptr;
    }
    if (op == "requests") return hub.requests_to(request.at("path").get<std::string>()).size();
    throw std::runtime_error("unknown op: " + op);
  }

 private:
  std::vector<std::unique_ptr<FakeHub>> hubs_;
};

}  // namespace
}  // namespace quillark::testing

int main() {
  quillark::testing::Peers peers;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    quillark::Json reply = quillark::Json::object();
    try {
      const quillark::Json request = quillark::Json::parse(line);
      reply["id"] = request.value("id", quillark::Json(nullptr));
      reply["ok"] = peers.handle(request);
    } catch (const std::exception& e) {
      reply["err"] = e.what();
    }
    std::cout << reply.dump() << std::endl;
  }
  return 0;
}
