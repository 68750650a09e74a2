// Test helper: a named pipe for code that must refuse it, and a watchdog that keeps such a test
// from hanging when the code waits on the pipe after all. Nothing here sleeps: the watchdog's
// thread waits on a condition with a deadline, and the test's own thread does the work.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>

namespace cvtest {

// Makes a named pipe at `path`; true when it exists afterwards.
inline bool makeFifo(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

// While it lives, watches the test. If the test has not finished within `limit`, it plays the
// pipe's other end again and again, never waiting itself: it opens the pipe for writing and
// closes it (a reader stuck in open(2) then sees end of file), and opens it for reading, drains
// what is there and closes it (a writer stuck in open(2) then fails its next write, one that
// opened the pipe for reading and writing gets its bytes taken). So the code under test comes
// back and the test can fail on fired().
class FifoWatchdog {
public:
    explicit FifoWatchdog(std::string fifo, std::chrono::seconds limit = std::chrono::seconds(20))
        : fifo_(std::move(fifo))
    {
        // A released writer must get EPIPE rather than end the test program.
        std::signal(SIGPIPE, SIG_IGN);
        thread_ = std::thread([this, limit] { watch(limit); });
    }
    ~FifoWatchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    FifoWatchdog(const FifoWatchdog&) = delete;
    FifoWatchdog& operator=(const FifoWatchdog&) = delete;

    // True when the code under test had to be released from the pipe.
    bool fired() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return fired_;
    }

private:
    void watch(std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, limit, [this] { return stopped_; })) return;
        fired_ = true;
        while (!stopped_) {
            lock.unlock();
            int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                char sink[65536];
                while (::read(fd, sink, sizeof sink) > 0) {}
                ::close(fd);
            }
            lock.lock();
            wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopped_; });
        }
    }

    std::string fifo_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    bool fired_ = false;
    std::thread thread_;
};

}  // namespace cvtest
