// The drive table: how a scan's drives are shown (texts, fonts, widths, style), the header toggle,
// the status icons with their animation, and the result box behind a status icon.
#include "ata/controller_family.h"
#include "mainwindow.h"
#include "support/sim_fixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QMovie>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QtTest>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

using cvplatform::SimulatedBackend;
using cvplatform::SimulatedDrive;

namespace {

// Serial, firmware and controller family are the same for every drive except for the model in the
// serial, so rows can be told apart by model or serial. Capacity is stored as 2048 sectors per
// MiB, e.g. 1000 MiB becomes 2048000 sectors.
SimulatedDrive makeDrive(const char* model, uint64_t capacityMiB = 1000)
{
    SimulatedDrive drive;
    drive.model = model;
    drive.serial = std::string("SN-") + model;
    drive.firmwareRevision = "REV1";
    drive.sectors = capacityMiB * 2048;
    std::memcpy(drive.controllerFamily.data(), ControllerFamilyA, 16);
    return drive;
}

// Reads a cell's text through its QLabel cell widget. A missing or non-label widget gives "<no
// label>", so the comparison fails with a readable value instead of dereferencing null.
QString cellText(QTableWidget* table, int row, int column)
{
    auto* label = qobject_cast<QLabel*>(table->cellWidget(row, column));
    return label ? label->text() : QStringLiteral("<no label>");
}

// Loads a Qt resource as an image so that a label's pixmap can be compared pixel for pixel with
// the expected icon.
QImage resourceImage(const char* name) { return QPixmap(QString::fromLatin1(name)).toImage(); }

// Indexed by status value: 0 idle, 1 pending, 2 processing, 3 success, 4 fail, as the rows of
// statusCellClick_data show. Processing is shown as an animation rather than a still image, so its
// slot is null and is never loaded.
const char* const StatusImages[] = {":pics/status_idle", ":pics/status_pending", nullptr,
                                    ":pics/status_success", ":pics/status_fail"};

}  // namespace

// Each test row builds its own window on a fresh simulated backend, so that no drives, ticks or
// icons carry over between rows.
class DriveTableTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void rowTexts_data();
    void rowTexts();
    void columnWidthForDigit_data();
    void columnWidthForDigit();
    void tableLookWithAndWithoutRows_data();
    void tableLookWithAndWithoutRows();
    void headerToggle_data();
    void headerToggle();
    void statusIcons();
    void statusCellClick_data();
    void statusCellClick();
    void cellsOfRefilledTable_data();
    void cellsOfRefilledTable();

private:
    void scanWith(const std::vector<SimulatedDrive>& list);

    // Optional so that init can build a new scope for every data row and cleanup can destroy it at
    // a chosen point, after the window.
    std::optional<cvtest::SimulatedBackendScope> backendScope;
    // Points into backendScope and is valid only between init and cleanup.
    SimulatedBackend* sim = nullptr;
    std::unique_ptr<MainWindow> window;
    // Owned by the window, so it is cleared together with it.
    QTableWidget* table = nullptr;
};

void DriveTableTest::init()
{
    backendScope.emplace();
    sim = &backendScope->sim();
}

void DriveTableTest::cleanup()
{
    // The window goes first because it works on the simulated backend; the backend scope is
    // released last.
    window.reset();
    table = nullptr;
    sim = nullptr;
    backendScope.reset();
}

// Puts `list` on devices 0.. and lets the window's first scan show them.
void DriveTableTest::scanWith(const std::vector<SimulatedDrive>& list)
{
    // The drives must be on the backend before the window is built, because the window's first
    // scan is what fills the table.
    for (size_t n = 0; n < list.size(); ++n) sim->setDrive(static_cast<int>(n), list[n]);
    window = std::make_unique<MainWindow>();
    table = window->findChild<QTableWidget*>(QStringLiteral("tableWidget"));
    QVERIFY(table);
    auto* rescan = window->findChild<QPushButton*>(QStringLiteral("btnRescanForDrives"));
    // The button reads "Rescan For Drives" once the scan is over. QTRY_COMPARE keeps processing
    // events until then, so the row count below is read after the table was filled.
    QTRY_COMPARE(rescan->text(), QStringLiteral("Rescan For Drives"));
    QCOMPARE(table->rowCount(), static_cast<int>(list.size()));
}

void DriveTableTest::rowTexts_data()
{
    QTest::addColumn<quint32>("oemId");
    QTest::addColumn<quint32>("customerId");
    QTest::addColumn<QString>("configId");
    QTest::addColumn<quint64>("capacityMiB");
    QTest::addColumn<QString>("signature");
    QTest::addColumn<QString>("capacity");

    // Capacity is shown in GiB with two decimals, e.g. 100 / 1024 = 0.0977 shows as "0.10" and
    // 244198 / 1024 = 238.47. The signature is oemId-customerId-configId.
    QTest::newRow("100 MiB") << 3u << 0u << "ABC" << quint64(100) << "3-0-ABC"
                             << "0.10";
    QTest::newRow("512 MiB") << 1u << 7u << "CFG00001" << quint64(512) << "1-7-CFG00001"
                             << "0.50";
    QTest::newRow("0 MiB") << 0u << 0u << "" << quint64(0) << "0-0-"
                           << "0.00";
    // Both ids are printed as signed 32-bit values: 0x80000000 becomes -2147483648 and 0xFFFFFFFF
    // becomes -1, which puts two dashes in a row.
    QTest::newRow("values of 2^31 and more are signed")
        << 0x80000000u << 0xFFFFFFFFu << "X" << quint64(1024) << "-2147483648--1-X"
        << "1.00";
    QTest::newRow("large capacity")
        << 2u << 2147483647u << "Z" << quint64(244198) << "2-2147483647-Z"
        << "238.47";
    // The config id comes from the drive. A label that interpreted rich text would render it bold,
    // so the cell must keep the tags as literal characters.
    QTest::newRow("markup from the drive stays text")
        << 4u << 5u << "<b>X</b>" << quint64(1024) << "4-5-<b>X</b>"
        << "1.00";
}

void DriveTableTest::rowTexts()
{
    QFETCH(quint32, oemId);
    QFETCH(quint32, customerId);
    QFETCH(QString, configId);
    QFETCH(quint64, capacityMiB);

    SimulatedDrive drive = makeDrive("CV MODEL 1", capacityMiB);
    drive.oemId = oemId;
    drive.customerId = customerId;
    drive.configId = configId.toStdString();
    scanWith({drive});

    QTEST(cellText(table, 0, 5), "signature");
    // Columns 2 to 6 hold the drive's texts, and each must use plain text format.
    for (int column = 2; column <= 6; ++column)
        QCOMPARE(qobject_cast<QLabel*>(table->cellWidget(0, column))->textFormat(), Qt::PlainText);
    QTEST(cellText(table, 0, 6), "capacity");
    // IDENTIFY texts arrive blank-padded to their field widths.
    QCOMPARE(cellText(table, 0, 2).trimmed(), QStringLiteral("CV MODEL 1"));
    QCOMPARE(cellText(table, 0, 3).trimmed(), QStringLiteral("SN-CV MODEL 1"));
    QCOMPARE(cellText(table, 0, 4).trimmed(), QStringLiteral("REV1"));
    // Each text cell is a child of the viewport, as setCellWidget places it, and carries the
    // table's 8-point Courier New.
    for (int column = 2; column <= 6; ++column) {
        QWidget* cell = table->cellWidget(0, column);
        QCOMPARE(cell->parentWidget(), table->viewport());
        QCOMPARE(cell->font().family(), QStringLiteral("Courier New"));
        QCOMPARE(cell->font().pointSize(), 8);
    }
}

void DriveTableTest::columnWidthForDigit_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("width");
    // Expected widths for a digit 7 pixels wide, one for each column 0 to 6.
    const int widths[] = {31, 38, 290, 150, 66, 220, 59};
    for (int c = 0; c < 7; ++c) QTest::addRow("column %d", c) << c << widths[c];
    // Any column past the seventh gives -1.
    QTest::newRow("no eighth column") << 7 << -1;
}

void DriveTableTest::columnWidthForDigit()
{
    QFETCH(int, column);
    // columnWidth is static, so no window or scan is needed.
    QTEST(MainWindow::columnWidth(column, 7), "width");
}

void DriveTableTest::tableLookWithAndWithoutRows_data()
{
    QTest::addColumn<int>("drives");
    // The looks are checked with an empty table too, so they must not depend on rows having been
    // added.
    QTest::newRow("no rows") << 0;
    QTest::newRow("two rows") << 2;
}

void DriveTableTest::tableLookWithAndWithoutRows()
{
    QFETCH(int, drives);
    std::vector<SimulatedDrive> list;
    for (int i = 0; i < drives; ++i) list.push_back(makeDrive("M"));
    scanWith(list);

    QCOMPARE(table->font().family(), QStringLiteral("Courier New"));
    QCOMPARE(table->font().pointSize(), 8);
    QVERIFY(!table->font().bold());
    QHeaderView* header = table->horizontalHeader();
    QCOMPARE(header->font().family(), QStringLiteral("Courier New"));
    QCOMPARE(header->font().pointSize(), 8);
    QVERIFY(header->font().bold());
    QCOMPARE(header->defaultAlignment(), Qt::Alignment(Qt::AlignLeft));
    QCOMPARE(table->styleSheet(),
             QStringLiteral("QTableView::item { border: 0px; margin: 0px; padding: 4px;}"));

    // The digit width is the advance of '0' in the table's own font. The sizes are therefore
    // checked against the font really in use, not only the 7-pixel case above.
    const int digit = QFontMetrics(table->font()).horizontalAdvance(QLatin1Char('0'));
    QVERIFY(digit > 0);
    // Columns 0 to 5 must match exactly; column 6 is checked separately because it stretches.
    for (int c = 0; c < 6; ++c) QCOMPARE(header->sectionSize(c), MainWindow::columnWidth(c, digit));
    // The last section stretches over whatever width is left.
    QVERIFY(header->sectionSize(6) >= MainWindow::columnWidth(6, digit));
}

void DriveTableTest::headerToggle_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<QList<bool>>("ticked");
    QTest::addColumn<int>("section");
    QTest::addColumn<QList<bool>>("expected");

    // Clicking section 0 unticks every row when all are ticked and otherwise ticks every row. Any
    // other section, including the status section 1, changes nothing.
    QTest::newRow("all ticked: untick all")
        << 3 << QList<bool>{true, true, true} << 0 << QList<bool>{false, false, false};
    QTest::newRow("one unticked: tick all")
        << 3 << QList<bool>{true, false, true} << 0 << QList<bool>{true, true, true};
    QTest::newRow("none ticked: tick all")
        << 2 << QList<bool>{false, false} << 0 << QList<bool>{true, true};
    QTest::newRow("no rows: nothing") << 0 << QList<bool>{} << 0 << QList<bool>{};
    QTest::newRow("other section: nothing")
        << 3 << QList<bool>{true, false, true} << 2 << QList<bool>{true, false, true};
    QTest::newRow("status section: nothing")
        << 2 << QList<bool>{true, true} << 1 << QList<bool>{true, true};
}

void DriveTableTest::headerToggle()
{
    QFETCH(int, rows);
    QFETCH(QList<bool>, ticked);
    QFETCH(int, section);
    QFETCH(QList<bool>, expected);

    std::vector<SimulatedDrive> list;
    for (int i = 0; i < rows; ++i) list.push_back(makeDrive("M"));
    scanWith(list);
    // Ticks are set on the checkboxes themselves, the same state that the header click reads and
    // writes.
    for (int r = 0; r < rows; ++r) window->drives[r].checkBox->setChecked(ticked[r]);

    // The window listens to the header's own signal.
    emit table->horizontalHeader()->sectionClicked(section);

    // The click must not rebuild or drop rows.
    QCOMPARE(table->rowCount(), rows);
    for (int r = 0; r < rows; ++r) QCOMPARE(window->drives[r].checkBox->isChecked(), expected[r]);
}

void DriveTableTest::statusIcons()
{
    scanWith({makeDrive("M")});
    DriveItem& item = window->drives[0];
    QLabel* label = item.statusLabel;
    // The status label sits inside the wrapper widget of column 1; it is not the cell widget
    // itself.
    QCOMPARE(table->cellWidget(0, 1)->findChild<QLabel*>(), label);
    // Guards against comparing two null images, which would be equal even if the resource were
    // missing.
    QVERIFY(!resourceImage(StatusImages[0]).isNull());
    QCOMPARE(label->pixmap().toImage(), resourceImage(StatusImages[0]));

    // Processing animates; the animation belongs to the label and runs.
    item.storeStatus(DriveItem::Processing);
    // storeStatus only records the value; the icon changes only when cmdThread_UpdateStatus is
    // called with the item.
    window->cmdThread_UpdateStatus(&item);
    QPointer<QMovie> first = label->movie();
    QVERIFY(first);
    QCOMPARE(first->parent(), label);
    QCOMPARE(first->state(), QMovie::Running);

    // A second processing signal for the same drive replaces the animation, not adds one.
    window->cmdThread_UpdateStatus(&item);
    QPointer<QMovie> second = label->movie();
    QVERIFY(second && second != first);
    // The QPointer turning null shows that the first movie was deleted, not merely detached from
    // the label.
    QVERIFY(!first);
    QCOMPARE(label->findChildren<QMovie*>().size(), 1);

    // A still image stops and releases the animation.
    item.storeStatus(DriveItem::Success);
    window->cmdThread_UpdateStatus(&item);
    QVERIFY(!second);
    QVERIFY(label->movie() == nullptr);
    QVERIFY(label->findChildren<QMovie*>().isEmpty());
    QCOMPARE(label->pixmap().toImage(), resourceImage(StatusImages[3]));

    // Walks through pending, fail and idle. Ending on idle sets up the next check, which expects
    // the idle icon to stay.
    for (int status : {1, 4, 0}) {
        item.storeStatus(status);
        window->cmdThread_UpdateStatus(&item);
        QCOMPARE(label->pixmap().toImage(), resourceImage(StatusImages[status]));
    }

    // A status outside 0..4 leaves the icon as it was.
    item.storeStatus(7);
    window->cmdThread_UpdateStatus(&item);
    QCOMPARE(label->pixmap().toImage(), resourceImage(StatusImages[0]));
    // A null item must be tolerated without touching any row.
    window->cmdThread_UpdateStatus(nullptr);
}

void DriveTableTest::statusCellClick_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("column");
    QTest::addColumn<bool>("throughIcon");
    QTest::addColumn<QString>("title");

    // Only statuses 3 and 4 clicked in column 1 open a box. Its title gives the outcome and its
    // text is the row's message.
    QTest::newRow("success") << 3 << 1 << false << "Upgrade process was successful.";
    QTest::newRow("fail") << 4 << 1 << false << "Upgrade process has failed.";
    QTest::newRow("fail, clicked on the icon") << 4 << 1 << true << "Upgrade process has failed.";
    QTest::newRow("idle") << 0 << 1 << false << "";
    QTest::newRow("pending") << 1 << 1 << false << "";
    QTest::newRow("processing") << 2 << 1 << false << "";
    // A click on a success row in any other column opens nothing.
    for (int column : {0, 2, 3, 4, 5, 6})
        QTest::addRow("success, column %d", column) << 3 << column << false << "";
}

void DriveTableTest::statusCellClick()
{
    QFETCH(int, status);
    QFETCH(int, column);
    QFETCH(bool, throughIcon);
    QFETCH(QString, title);

    // Row 1 is used rather than row 0, so a box showing another row's message would be caught.
    scanWith({makeDrive("M0"), makeDrive("M1")});
    DriveItem& item = window->drives[1];
    item.message = QStringLiteral("Outcome of row 1.");
    item.storeStatus(status);
    window->cmdThread_UpdateStatus(&item);
    if (throughIcon) {
        // A real mouse click needs a shown, exposed window; the signal path below does not.
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

    QString seenTitle;
    QString seenText;
    bool sawBox = false;
    bool informationIcon = false;
    bool onlyOk = false;
    // The zero-timeout timer fires inside the modal box's own event loop. It records the box's
    // look and closes it with Ok so that the click returns. When no box opens, it fires during
    // processEvents and finds no modal widget.
    QTimer::singleShot(0, this, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        sawBox = true;
        seenTitle = box->windowTitle();
        seenText = box->text();
        informationIcon = box->icon() == QMessageBox::Information;
        onlyOk = box->buttons().size() == 1 && box->standardButtons() == QMessageBox::Ok;
        box->done(QMessageBox::Ok);
    });

    if (throughIcon) {
        // The icon and its wrapper leave the click to the table.
        QTest::mouseClick(item.statusLabel, Qt::LeftButton);
    } else {
        // Emitting the table's signal directly reaches the window's slot without any widget
        // geometry.
        emit table->cellClicked(1, column);
    }
    // Lets the timer run when no box blocked, so sawBox is settled before it is checked.
    QCoreApplication::processEvents();

    QCOMPARE(sawBox, !title.isEmpty());
    if (sawBox) {
        QCOMPARE(seenTitle, title);
        QCOMPARE(seenText, QStringLiteral("Outcome of row 1."));
        QVERIFY(informationIcon);
        QVERIFY(onlyOk);
    }
}

void DriveTableTest::cellsOfRefilledTable_data()
{
    QTest::addColumn<int>("rescans");
    QTest::addColumn<bool>("stopped");

    // rescans counts presses after the first scan. With stopped, a second press stops each rescan
    // at once, and the table must show the rows from before.
    QTest::newRow("first scan") << 0 << false;
    QTest::newRow("second scan") << 1 << false;
    QTest::newRow("third scan") << 2 << false;
    QTest::newRow("later scan stopped: previous rows again") << 1 << true;
}

// Every fill, not only the first, leaves rows drawn with the table's style sheet and every cell
// widget covering its cell, whatever size the widget had before the table placed it.
void DriveTableTest::cellsOfRefilledTable()
{
    QFETCH(int, rescans);
    QFETCH(bool, stopped);

    scanWith({makeDrive("M0"), makeDrive("M1"), makeDrive("M2")});
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    auto* rescan = window->findChild<QPushButton*>(QStringLiteral("btnRescanForDrives"));
    for (int n = 0; n < rescans; ++n) {
        rescan->click();
        if (stopped) rescan->click();
        QTRY_COMPARE(rescan->text(), QStringLiteral("Rescan For Drives"));
    }

    QCOMPARE(table->rowCount(), 3);
    QCOMPARE(table->styleSheet(),
             QStringLiteral("QTableView::item { border: 0px; margin: 0px; padding: 4px;}"));
    for (int r = 0; r < 3; ++r) {
        // The wrappers in columns 0 and 1 must hold the checkbox and label that the row's
        // DriveItem points to.
        QCOMPARE(table->cellWidget(r, 0)->findChild<QCheckBox*>(), window->drives[r].checkBox);
        QCOMPARE(table->cellWidget(r, 1)->findChild<QLabel*>(), window->drives[r].statusLabel);
        QCOMPARE(cellText(table, r, 2).trimmed(), QStringLiteral("M%1").arg(r));
        for (int c = 0; c < 7; ++c) {
            QWidget* cell = table->cellWidget(r, c);
            // QStyleSheetStyle on the cell shows that the table's style sheet reached the cell
            // widget.
            QVERIFY(cell->style()->inherits("QStyleSheetStyle"));
            QVERIFY(cell->isVisible());
            // The cell's rectangle inside the 4 pixels of item padding that the style sheet gives.
            const QRect cellRect = table->visualRect(table->model()->index(r, c));
            // QTRY because the table positions cell widgets on a later layout pass. With 4 pixels
            // of padding on each side, a cell at (0,0,100,20) gives a widget at (4,4) sized 92 by
            // 12.
            QTRY_COMPARE(cell->geometry(), cellRect.adjusted(4, 4, -4, -4));
        }
    }
}

QTEST_MAIN(DriveTableTest)
#include "tst_drivetable.moc"
