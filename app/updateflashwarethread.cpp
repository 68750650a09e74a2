#include "updateflashwarethread.h"

#include "firmware/update.h"

#include <QByteArray>
#include <QFile>
#include <QMetaType>
#include <cstring>

UpdateFlashwareThread::UpdateFlashwareThread(const QVector<DriveItem*>& items,
                                             const QString& firmwarePath)
    : QThread(nullptr), items(items), firmwarePath(firmwarePath)
{
    // UpdateStatus crosses threads as a queued call; its argument type must be known to the
    // meta-type system by then.
    qRegisterMetaType<DriveItem*>("DriveItem*");
}

UpdateFlashwareThread::~UpdateFlashwareThread() = default;

void UpdateFlashwareThread::setStatus(int index, int32_t status)
{
    DriveItem* item = items[index];
    // Release: whatever was stored in the item before (result, message) is visible to the GUI
    // thread once it sees this status.
    item->storeStatus(status);
    emit UpdateStatus(item);
}

void UpdateFlashwareThread::run()
{
    for (int i = 0; i < items.size(); ++i) {
        setStatus(i, DriveItem::Processing);

        // The path goes to the library as the system spells file names, and comes back in the
        // outcome texts the same way, so the user reads it as chosen.
        const QByteArray path = QFile::encodeName(firmwarePath);
        char* buffer = nullptr;
        DriveItem* item = items[i];
        const uint32_t code = CV_UpdateFlashware(item->record, &buffer, path.constData());

        // Outcome first, final status last: the GUI reads the message only after it has seen
        // status 3 or 4.
        item->result = code;
        if (buffer != nullptr) {
            item->message =
                QFile::decodeName(QByteArray(buffer, int(strnlen(buffer, UpdateMessageSize))));
            delete[] buffer;
        } else {
            item->message.clear();
        }
        setStatus(i, code != 0 ? DriveItem::Fail : DriveItem::Success);
    }
    emit UpdateComplete();
}
