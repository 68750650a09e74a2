#include "driveitem.h"

#include <QCheckBox>
#include <QLabel>

DriveItem::DriveItem()
    : record(), row(0), result(0), checkBox(nullptr), statusLabel(nullptr), initiallyChecked(false),
      status(Idle)
{
}

// A row of a fresh scan: idle, no outcome yet, and its own unticked check box and empty label.
// Both widgets are created without a parent; the table takes them over when it is filled.
DriveItem::DriveItem(const DriveRecord& source, int rowIndex)
    : record(source), row(rowIndex), result(0), checkBox(nullptr), statusLabel(nullptr),
      initiallyChecked(false), status(Idle)
{
    checkBox = new QCheckBox();
    checkBox->setChecked(initiallyChecked);
    statusLabel = new QLabel();
}

// Copies share the check box and the label: they name the same row of the table.
DriveItem::DriveItem(const DriveItem& other)
    : record(other.record), row(other.row), result(other.result), checkBox(other.checkBox),
      statusLabel(other.statusLabel), message(other.message),
      initiallyChecked(other.initiallyChecked), status(other.loadStatus())
{
}

DriveItem& DriveItem::operator=(const DriveItem& other)
{
    if (this != &other) {
        record = other.record;
        row = other.row;
        result = other.result;
        checkBox = other.checkBox;
        statusLabel = other.statusLabel;
        message = other.message;
        initiallyChecked = other.initiallyChecked;
        storeStatus(other.loadStatus());
    }
    return *this;
}
