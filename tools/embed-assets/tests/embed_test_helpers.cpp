/*
 * Test helpers that set up scratch folders, read and write files, compute a script's expected CSP
 * hash source apart from the tool, and run the tool as a child process. TempDir owns a folder from
 * creation until it goes out of scope. run_child forks, points the child's stdout and stderr at
 * two pipes, and drains both until each reaches end of file. It then reaps the child and keeps its
 * exit status.
 */
#include "embed_test_helpers.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace dorv::embed::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp overwrites the trailing XXXXXX in place, so after a successful call the buffer holds
  // the real folder name.
  std::string pattern = (fs::temp_directory_path() / "dorv-embed-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& root, std::string_view relative, std::string_view data) {
  const fs::path path = root / relative;
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // One check after the write covers both a failed open and a failed write.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  // A file that cannot be opened reads as an empty string rather than throwing.
  buffer << in.rdbuf();
  return buffer.str();
}

std::string expected_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A SHA-256 digest is 32 bytes, so length becomes 32.
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char base64[128];
  // Thirty-two bytes encode to 44 base64 characters with one '=' pad, well inside the 128-byte
  // buffer. The return value excludes the terminating NUL the encoder writes.
  const int encoded = EVP_EncodeBlock(base64, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(base64), static_cast<std::size_t>(encoded)) + "'";
}

ChildResult run_child(const std::string& program, const std::vector<std::string>& args) {
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC closes the original pipe descriptors at exec. The copies dup2 makes on 1 and 2 stay
  // open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // The program path doubles as argv[0], and the vector ends with the null pointer execv
    // requires.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ChildResult result;
  // Polling both pipes lets a child that fills one pipe keep running while the other is still
  // open.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    // Any poll failure, including an interrupted call, stops reading and goes straight to reaping
    // the child.
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A negative fd marks a closed pipe. poll ignores it, and this check skips it.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      // A read of zero (end of file) or an error closes that pipe and counts it as done.
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal reports -1. A failed exec reports 127.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace dorv::embed::testing
