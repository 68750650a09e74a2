// Keeps what the code under measurement prints (discovery prints every kept drive's summary) out
// of a benchmark's report: standard output goes to /dev/null for the object's life.
#pragma once
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

class StdoutSilenced {
public:
    StdoutSilenced()
    {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            ::close(null);
        }
    }
    ~StdoutSilenced()
    {
        std::fflush(stdout);
        if (saved_ >= 0) {
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
        }
    }
    StdoutSilenced(const StdoutSilenced&) = delete;
    StdoutSilenced& operator=(const StdoutSilenced&) = delete;

private:
    int saved_ = -1;
};
