// The scratch folders and temporary files every test, benchmark and harness works in: where they
// are made, what they hold, and that nothing of them is left once they go, or once the process
// that made them exits without destroying them.
#include "FoundationScenario.h"
#include "Scratch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

namespace {

std::string ContentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// F_GETFD changes nothing on the descriptor; only a failure with EBADF means that the number isn't
// open.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Runs `child(out)` in a forked child that ends with std::exit(0), unless `child` ends it
// first; answers the child's exit status and what it wrote to `out`.
template <class Child>
std::pair<int, std::string> InAChildThatExits(Child&& child) {
  int ends[2];
  EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(ends[0]);
    child(ends[1]);
    // Unlike _exit, std::exit runs the exit handlers, and the removal of leftover folders depends
    // on them.
    std::exit(0);
  }
  // The parent must drop its own writing end, or the reads below would never see the end of the
  // pipe once the child is gone.
  close(ends[1]);
  std::string out;
  char buffer[256];
  // Reads until the end before waiting: a child that filled the pipe would otherwise block in its
  // write while the parent waited for it to exit.
  for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<size_t>(got));
  }
  close(ends[0]);
  int status = -1;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal gives -1, which no exit status can equal.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// $TMPDIR set to `value` (unset for nothing) for the life of the object.
class TemporaryFolderVariable {
 public:
  // Copies the old value into a string before changing the variable, since the text that getenv
  // points at may not survive setenv. An unset variable leaves before_ empty, so the destructor
  // unsets it again.
  explicit TemporaryFolderVariable(const std::optional<std::string>& value) {
    if (const char* before = std::getenv("TMPDIR")) {
      before_ = before;
    }
    Set(value);
  }
  ~TemporaryFolderVariable() { Set(before_); }
  TemporaryFolderVariable(const TemporaryFolderVariable&) = delete;
  TemporaryFolderVariable& operator=(const TemporaryFolderVariable&) = delete;

 private:
  static void Set(const std::optional<std::string>& value) {
    if (value) {
      setenv("TMPDIR", value->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  std::optional<std::string> before_;
};

// Runs in the child, where a failed write becomes exit status 1 and so fails the parent's check
// that the status is 0.
void Send(int out, const std::string& text) {
  if (write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::exit(1);
  }
}

// Each scenario starts with $TMPDIR unset.
class Scratch : public FoundationScenario {
 private:
  const TemporaryFolderVariable unset_{std::nullopt};
};

TEST_F(Scratch, AFolderIsNewEmptyAndPrivateAndGoesWithEverythingInside) {
  std::string path;
  {
    const ScratchFolder folder;
    path = folder.path();
    EXPECT_EQ(path.rfind("/tmp/dare-scratch-", 0), 0u) << path;
    // mkdtemp replaces the six X characters in place, so the length stays that of the pattern.
    EXPECT_EQ(path.size(), std::string("/tmp/dare-scratch-XXXXXX").size());
    struct stat status{};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    // The mask keeps the permission bits along with set-user-id, set-group-id and sticky, so none
    // of those may be set either.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_TRUE(std::filesystem::is_empty(path));

    EXPECT_EQ(folder.pathOf("notes.txt"), path + "/notes.txt");
    // The explicit length 10 carries the zero byte in the middle; without it the string would end
    // after "two".
    EXPECT_EQ(folder.write("notes.txt", std::string("two\0lines\n", 10)), path + "/notes.txt");
    EXPECT_EQ(ContentsOf(path + "/notes.txt"), std::string("two\0lines\n", 10));
    // Writing an existing name replaces its contents, so an empty text leaves an empty file.
    EXPECT_EQ(folder.write("notes.txt", ""), path + "/notes.txt");
    EXPECT_EQ(ContentsOf(path + "/notes.txt"), "");
    ASSERT_EQ(mkdir(folder.pathOf("inner").c_str(), 0700), 0);
    folder.write("inner/deep.txt", "deep");
    // A link to the root shows that the removal deletes the link itself and doesn't follow it.
    ASSERT_EQ(symlink("/", folder.pathOf("root").c_str()), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << path;
  EXPECT_TRUE(std::filesystem::exists("/"));
}

TEST_F(Scratch, AFolderIsMadeUnderTMPDIRWithItsLinksResolved) {
  const ScratchFolder outer;
  ASSERT_EQ(mkdir(outer.pathOf("real").c_str(), 0700), 0);
  ASSERT_EQ(symlink("real", outer.pathOf("linked").c_str()), 0);
  struct Case {
    std::optional<std::string> variable;
    std::string expectedTemporaryFolder;
    std::string expectedScratchParent;
  };
  // In the first row the scratch folder ends up under "real" because its path is resolved, while
  // TemporaryFolder and the temporary file keep "linked" as given. The other two rows both fall
  // back to /tmp.
  const Case cases[] = {
      {outer.pathOf("linked"), outer.pathOf("linked"), outer.pathOf("real")},
      {"", "/tmp", "/tmp"},
      {std::nullopt, "/tmp", "/tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable.value_or("(unset)"));
    // Declared before the folder and the file, so the variable is restored only after both are
    // gone.
    const TemporaryFolderVariable variable(c.variable);
    EXPECT_EQ(TemporaryFolder(), c.expectedTemporaryFolder);
    const ScratchFolder folder;
    EXPECT_EQ(std::filesystem::path(folder.path()).parent_path(), c.expectedScratchParent);
    const TemporaryFile file("x");
    EXPECT_EQ(std::filesystem::path(file.path()).parent_path(), c.expectedTemporaryFolder);
  }
}

TEST_F(Scratch, AFolderLeftByAProcessThatExitsGoesAtItsExit) {
  const auto [status, path] = InAChildThatExits([](int out) {
    const ScratchFolder left;
    left.write("notes.txt", "left behind");
    Send(out, left.path());
    // The destructor never runs here, so the exit handler alone must remove the folder and the
    // file in it.
    std::exit(0);  // before the folder's destructor
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(path.rfind("/tmp/dare-scratch-", 0), 0u) << path;
  EXPECT_FALSE(std::filesystem::exists(path)) << path;
}

TEST_F(Scratch, AForkedChildThatExitsLeavesItsParentsFolder) {
  // Made before the fork, so the child inherits both the table entry and the exit handler. Its
  // process id differs from the recorded one, and the parent's folder stays.
  const ScratchFolder folder;
  folder.write("notes.txt", "kept");
  const auto [status, out] = InAChildThatExits([](int out) { Send(out, "exited"); });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "exited");
  EXPECT_EQ(ContentsOf(folder.pathOf("notes.txt")), "kept");
}

TEST_F(Scratch, ATemporaryFileHoldsItsBytesOpenAtTheStartAndGoesClosed) {
  std::string path;
  int fd = -1;
  {
    // The literal is split after the zero byte because "\05" would be read as a single octal
    // escape. Four digits, the zero and five digits make 10 bytes.
    const TemporaryFile file(std::string("0123\0" "56789", 10));
    path = file.path();
    fd = file.fd();
    EXPECT_EQ(path.rfind("/tmp/dare-temporary-", 0), 0u) << path;
    EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
    EXPECT_EQ(file.offset(), 0);
    EXPECT_EQ(file.size(), 10);
    EXPECT_EQ(file.contents(), std::string("0123\0" "56789", 10));
    EXPECT_EQ(ContentsOf(path), std::string("0123\0" "56789", 10));
    // Puts a "4" over the zero byte at offset 4, which moves the offset to 5. The second offset
    // check shows that contents() left it there.
    ASSERT_EQ(lseek(fd, 4, SEEK_SET), 4);
    ASSERT_EQ(write(fd, "4", 1), 1);
    EXPECT_EQ(file.offset(), 5);
    EXPECT_EQ(file.contents(), "0123456789");
    EXPECT_EQ(file.offset(), 5);
  }
  EXPECT_FALSE(IsOpen(fd));
  EXPECT_FALSE(std::filesystem::exists(path)) << path;
}

TEST_F(Scratch, AReleasedDescriptorStaysOpenWhenTheFileGoes) {
  int fd = -1;
  std::string path;
  {
    TemporaryFile file("kept open");
    path = file.path();
    const int opened = file.fd();
    // From here the test owns the descriptor and must close it itself, or the fixture's descriptor
    // count would end one higher.
    fd = file.release();
    EXPECT_EQ(fd, opened);
    EXPECT_EQ(file.fd(), -1);
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << path;
  ASSERT_TRUE(IsOpen(fd));
  // The zeroed buffer is longer than the 9 bytes read, so the text is terminated for the
  // comparison.
  char bytes[16] = {};
  EXPECT_EQ(pread(fd, bytes, sizeof bytes, 0), 9);
  EXPECT_EQ(std::string(bytes), "kept open");
  EXPECT_EQ(close(fd), 0);
}

}  // namespace
