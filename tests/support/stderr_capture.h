// Test helper: what the process writes to stderr (from any thread) while the capture lives, read
// back from a scratch file. The test's own output goes to stdout and is not affected.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <string>

namespace cvtest {

class StderrCapture {
public:
    StderrCapture()
    {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = ::dup(STDERR_FILENO);
        if (file_ != nullptr && saved_ >= 0) ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture()
    {
        stop();
        if (file_ != nullptr) std::fclose(file_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Puts stderr back and returns everything written meanwhile.
    std::string stop()
    {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
            if (file_ != nullptr) {
                std::rewind(file_);
                char chunk[4096];
                size_t n;
                while ((n = std::fread(chunk, 1, sizeof chunk, file_)) > 0) text_.append(chunk, n);
            }
        }
        return text_;
    }

private:
    std::FILE* file_ = nullptr;
    int saved_ = -1;
    std::string text_;
};

}  // namespace cvtest
