// tests/support/isolation.cpp — gives every test process a runtime folder and a temporary folder
// of its own, so no test (nor a program it starts) ever takes the lock of the user who runs the
// suite, or leaves a file in the user's runtime folder or /tmp.
//
// Linked into every test program (suite_add_test); CTest runs each test in a process of its own,
// so each test has its own folders. A test that sets XDG_RUNTIME_DIR or TMPDIR itself keeps
// its own choice.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#ifndef SUITE_TEST_TMP
#error "SUITE_TEST_TMP is set by the build: the folder under which tests make their folders"
#endif

namespace {

class OwnRuntimeFolder {
  public:
    OwnRuntimeFolder() {
        std::string pattern = SUITE_TEST_TMP "/rt.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            // Without a folder of its own the test must not fall back on the user's.
            ::setenv("XDG_RUNTIME_DIR", "/nonexistent/test-runtime", 1);
            ::setenv("TMPDIR", "/nonexistent/test-runtime", 1);
            return;
        }
        folder_ = pattern;
        ::setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
        ::setenv("TMPDIR", folder_.c_str(), 1);
    }
    ~OwnRuntimeFolder() {
        if (!folder_.empty() && ::getpid() == owner_) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
    }
    OwnRuntimeFolder(const OwnRuntimeFolder&) = delete;
    OwnRuntimeFolder& operator=(const OwnRuntimeFolder&) = delete;

  private:
    std::string folder_;
    pid_t owner_ = ::getpid(); // a forked child that exits must not remove it
};

const OwnRuntimeFolder ownRuntimeFolder;

} // namespace
