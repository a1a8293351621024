// Downloads one language model in a process of its own, for the tests of what two processes
// downloading one file, or a process killed mid-download, leave behind.
//
// model_download_run DATA_DIR CA_FILE URL SHA256 SIZE
// The model is "m" (file "models/m.gguf" under DATA_DIR), fetched from URL on a host that the
// CA file vouches for, pinned to SHA256 and SIZE. Exit 0 when it is published, 1 (with the
// error on stderr) otherwise.
#include <cstdio>
#include <string>

#include "dorv/edge/models/download.hpp"

int main(int argc, char** argv) {
  using namespace dorv::edge;
  if (argc != 6) {
    std::fprintf(stderr, "usage: model_download_run DATA_DIR CA_FILE URL SHA256 SIZE\n");
    return 2;
  }
  ModelCatalog catalog;
  catalog.llm_models.push_back(LlmModel{"m", "m", "m.gguf", argv[3], argv[4], std::stoull(argv[5])});
  DownloadSettings settings;
  settings.catalog = &catalog;
  settings.ca_file = argv[2];
  auto path = download_model(argv[1], "m", {}, settings);
  if (!path) {
    std::fprintf(stderr, "%s\n", path.error().c_str());
    return 1;
  }
  return 0;
}
