#include "enumeratedrivesthread.h"

#include "core/cv_exception.h"

#include <cstdio>
#include <cstring>
#include <exception>

namespace {

// One line on stderr, so that a scan that found fewer drives than there are can be explained.
void reportScanEndedEarly(const char* what)
{
    const char* text = what != nullptr ? what : "";
    std::fprintf(stderr, "cvflash: drive scan ended early: %.*s\n",
                 static_cast<int>(std::strcspn(text, "\r\n")), text);
}

}  // namespace

EnumerateDrivesThread::EnumerateDrivesThread(QObject* parent) : QThread(parent)
{
    std::memset(&driveList, 0, sizeof(driveList));
}

// The owner has stopped and awaited the thread (QThread::wait) before it destroys it.
EnumerateDrivesThread::~EnumerateDrivesThread() { (void)ended.load(std::memory_order_acquire); }

void EnumerateDrivesThread::startScan(uint64_t scanGeneration)
{
    (void)ended.load(std::memory_order_acquire);
    generation.store(scanGeneration, std::memory_order_relaxed);
    start(QThread::InheritPriority);
}

bool EnumerateDrivesThread::stopRequested(void* context)
{
    return static_cast<EnumerateDrivesThread*>(context)->isInterruptionRequested();
}

void EnumerateDrivesThread::run()
{
    const uint64_t scanGeneration = generation.load(std::memory_order_relaxed);

    // Discovery stops, without another command to the drive it is probing, once the window has
    // abandoned this scan: between device numbers and within the pauses of a drive's queries. A
    // failure that escapes it (a drive handle that cannot be built) ends the scan early with the
    // drives found so far, instead of ending the program, and says on stderr what happened.
    try {
        discoverDrives(&driveList, &EnumerateDrivesThread::stopRequested, this);
    } catch (const CV_Exception& error) {
        reportScanEndedEarly(error.what());
    } catch (const std::exception& error) {
        reportScanEndedEarly(error.what());
    } catch (...) {
        reportScanEndedEarly("unknown error");
    }

    // An abandoned scan reports nothing: the window has already gone back to its last table.
    if (!isInterruptionRequested()) {
        // Publish before emitting: the window compares this generation with the scan it waits
        // for and reads the list only when they match. Nothing here touches the list afterwards.
        completed.store(scanGeneration, std::memory_order_release);
        emit EnumerateComplete(&driveList);
    }

    // QThread's own hand-over between the end of a run and the next start (or the destruction
    // of the object) goes through Qt's internal locks, which ThreadSanitizer cannot see; this
    // release store, paired with the acquire loads above, states that ordering in C++ terms.
    ended.store(scanGeneration, std::memory_order_release);
}
