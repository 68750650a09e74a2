// EnumerateDrivesThread: the scan worker, one per window and reused for every scan; it fills its
// discovery list and reports it with the queued signal EnumerateComplete.
#pragma once
#include "discovery/discovery.h"

#include <QThread>

class EnumerateDrivesThread : public QThread
{
    Q_OBJECT

public:
    explicit EnumerateDrivesThread(QObject* parent = nullptr);

    CV_DriveDiscoveryList driveList;

signals:
    void EnumerateComplete(CV_DriveDiscoveryList* list);

protected:
    void run() override;
};
