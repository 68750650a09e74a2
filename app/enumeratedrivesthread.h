// EnumerateDrivesThread: the scan worker, one per window and reused for every scan; it fills its
// discovery list and reports it with the queued signal EnumerateComplete.
#pragma once
#include "discovery/discovery.h"

#include <QThread>
#include <atomic>
#include <cstdint>

class EnumerateDrivesThread : public QThread {
    Q_OBJECT

public:
    explicit EnumerateDrivesThread(QObject* parent = nullptr);
    ~EnumerateDrivesThread() override;

    // Starts a scan that reports under `generation` (non-zero, new for every scan). The thread
    // must not be running.
    void startScan(uint64_t generation);

    // The generation of the last scan that completed and emitted EnumerateComplete. Read with
    // acquire: when it equals a scan's generation, that scan's writes to driveList are visible.
    uint64_t completedGeneration() const { return completed.load(std::memory_order_acquire); }

    CV_DriveDiscoveryList driveList;

signals:
    void EnumerateComplete(CV_DriveDiscoveryList* list);

protected:
    void run() override;

private:
    static bool stopRequested(void* context);

    std::atomic<uint64_t> generation{0};
    std::atomic<uint64_t> completed{0};
    // Stored last by every run, loaded before the next start and on destruction (see run()).
    std::atomic<uint64_t> ended{0};
};
