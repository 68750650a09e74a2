// UpdateFlashwareThread: the update worker; updates the ticked drives one after the other and
// reports each status change and the end through queued signals.
#pragma once
#include "driveitem.h"

#include <QString>
#include <QThread>
#include <QVector>

class UpdateFlashwareThread : public QThread {
    Q_OBJECT

public:
    UpdateFlashwareThread(const QVector<DriveItem*>& items, const QString& firmwarePath);
    ~UpdateFlashwareThread() override;

    QVector<DriveItem*> items;
    QString firmwarePath;

signals:
    void UpdateStatus(DriveItem* item);
    void UpdateComplete();

protected:
    void run() override;

private:
    void setStatus(int index, int32_t status);
};
