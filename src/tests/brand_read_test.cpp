// `brand_read_picked_file`: the gate's texts, the 100 MiB cap judged on what was read, and
// special files refused at once instead of hanging or filling memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/brand.hpp"
#include "dorv/common/base64.hpp"
#include "dorv/common/testing/scoped.hpp"

namespace dorv::app {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temp folder and its own registry, which the command shares; files made by
// `sparse` are registered, so they pass the pick gate.
struct Reads {
  dorv::testing::TempDir dir{"dorv-read"};
  std::shared_ptr<PickedPaths> registry = std::make_shared<PickedPaths>();

  fs::path sparse(const std::string& name, std::uint64_t size) {
    auto path = fs::canonical(dir.path()) / name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // ftruncate extends the empty file with a hole, so even a 100 MiB file takes no disk blocks
    // and reads back as zeros.
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    EXPECT_TRUE(pick_registry_register(*registry, path));
    return path;
  }
  Result<Json> read(const std::string& path) {
    return rt::block_on(commands::brand_read_picked_file(CommandContext{"brand_read_picked_file", nullptr, "main"},
                                                         registry, path));
  }
};

TEST(BrandReadPickedFile, CapIsExactlyOneHundredMebibytes) {
  Reads r;
  // 104,857,600 is 100 × 1,048,576, exactly the cap, and is accepted; one byte more is refused
  // below.
  auto at_cap = r.sparse("cap.bin", 104'857'600);
  auto read = r.read(at_cap.string());
  ASSERT_TRUE(read) << read.error();
  auto decoded = base64_decode(read->get<std::string>());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), 104'857'600u);
  EXPECT_EQ(std::count(decoded->begin(), decoded->end(), 0), 104'857'600);
  auto over = r.sparse("over.bin", 104'857'601);
  EXPECT_EQ(r.read(over.string()).error(), "brand_read_picked_file: file exceeds the upload cap");
}

TEST(BrandReadPickedFile, GateTextsAndSpecialFiles) {
  Reads r;
  auto small = r.sparse("small.bin", 3);
  // Three zero bytes are 24 zero bits, which base64 writes as four 'A'.
  EXPECT_EQ(r.read(small.string())->get<std::string>(), "AAAA");
  // The "." segment spells a path that was never registered, and the error quotes that spelling as
  // it was given.
  const std::string unpicked = (small.parent_path() / "." / "other.bin").string();
  ::close(::open(unpicked.c_str(), O_WRONLY | O_CREAT, 0600));
  EXPECT_EQ(r.read(unpicked).error(), "brand_upload: path not picked via brand_pick_files: " + unpicked);
  fs::remove(small);
  // A removed file fails when its path is canonicalized, so the error names the canonicalize step.
  EXPECT_EQ(r.read(small.string()).error(),
            "brand_upload: canonicalize " + small.string() + ": No such file or directory");

  auto fifo = fs::canonical(r.dir.path()) / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(pick_registry_register(*r.registry, fifo));
  // Both are registered so the gate admits them and the refusal comes from the regular-file check:
  // a FIFO with no writer would block, and /dev/zero never ends.
  ASSERT_TRUE(pick_registry_register(*r.registry, "/dev/zero"));
  EXPECT_EQ(r.read(fifo.string()).error(), "brand_read_picked_file: read " + fifo.string() + ": not a regular file");
  EXPECT_EQ(r.read("/dev/zero").error(), "brand_read_picked_file: read /dev/zero: not a regular file");
}

}  // namespace
}  // namespace dorv::app
