// A fresh temporary directory for one test, removed with everything in it when the test ends.
// With `enter`, it is also the current directory meanwhile (for code that writes files such as
// "Debug_Log.txt" where it runs), and the previous one comes back at the end.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace cvtest {

class ScratchDirectory {
public:
    explicit ScratchDirectory(const std::string& name, bool enter = false)
        : path(makeDirectory(name))
    {
        if (!enter || path.empty()) return;
        std::error_code error;
        previous_ = std::filesystem::current_path(error).string();
        std::filesystem::current_path(path, error);
        EXPECT_FALSE(error) << "cannot enter " << path;
    }
    ~ScratchDirectory()
    {
        std::error_code ignored;
        if (!previous_.empty()) std::filesystem::current_path(previous_, ignored);
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    // Empty when no directory could be made.
    const std::string path;

private:
    static std::string makeDirectory(const std::string& name)
    {
        std::string pattern = ::testing::TempDir() + "cvflash-" + name + "-XXXXXX";
        const bool made = mkdtemp(pattern.data()) != nullptr;
        EXPECT_TRUE(made) << "cannot make " << pattern;
        return made ? pattern : std::string();
    }

    std::string previous_;
};

}  // namespace cvtest
