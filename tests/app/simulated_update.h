// Test helpers for firmware updates on simulated drives: an image that the simulated drives take
// as new firmware, and a gate that holds the update worker inside a download.
#pragma once
#include "ata/ata_codes.h"
#include "platform/platform.h"

#include <QThread>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// A firmware file for simulated drives: the drive takes on `revision` once it has it all.
inline std::vector<uint8_t> firmwareImage(const char* revision)
{
    std::vector<uint8_t> image(70000, 0x5A);  // three DOWNLOAD MICROCODE chunks
    const std::string head = std::string("CVSIMFW:") + revision;
    std::memcpy(image.data(), head.data(), head.size());
    return image;
}

// Holds the worker inside its first DOWNLOAD MICROCODE command to one device until released.
// onCommand belongs in the simulated backend's command hook.
class Gate {
public:
    void arm(int device)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        armedDevice_ = device;
        held_ = false;
        open_ = false;
    }
    void onCommand(int device, const cvplatform::AtaRequest& request)
    {
        if (request.registers.command != AtaDownloadMicrocode) return;
        std::unique_lock<std::mutex> lock(mutex_);
        if (device != armedDevice_) return;
        armedDevice_ = -1;
        held_ = true;
        heldThread_ = QThread::currentThread();
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        held_ = false;
    }
    bool isHeld()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_;
    }
    QThread* thread()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return heldThread_;
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int armedDevice_ = -1;
    bool held_ = false;
    bool open_ = false;
    QThread* heldThread_ = nullptr;
};
