// DriveItem: one row of the drive table — a copy of the discovered drive's record, the row's check
// box and status label (shared by copies; they belong to the table), and the outcome of the last
// update. The update worker writes `result` and `message` before it publishes the final `status`
// (release); the GUI reads `message` only after it has seen 3 or 4 (acquire).
#pragma once
#include "discovery/discovery.h"

#include <QString>
#include <atomic>
#include <cstdint>

class QCheckBox;
class QLabel;

class DriveItem {
public:
    enum Status : int32_t { Idle = 0, Pending = 1, Processing = 2, Success = 3, Fail = 4 };

    DriveItem();
    DriveItem(const DriveRecord& record, int row);
    DriveItem(const DriveItem& other);
    DriveItem& operator=(const DriveItem& other);

    int32_t loadStatus() const { return status.load(std::memory_order_acquire); }
    void storeStatus(int32_t value) { status.store(value, std::memory_order_release); }

    DriveRecord record;
    int32_t row;
    uint32_t result;
    QCheckBox* checkBox;
    QLabel* statusLabel;
    QString message;
    bool initiallyChecked;
    std::atomic<int32_t> status;
};
