// The main window from the keyboard alone, on simulated drives: Tab and Shift+Tab go round the
// table and the buttons, the arrows move the table's current row, Space ticks that row's box and
// Enter opens its outcome, and the row and the button that have the focus are marked. Every key
// goes to the widget that has the focus, as it does for a user.
//
// Brand mode depends on the command line, so its case runs this test program again as a child
// (CVFLASH_KEYBOARD_PROBE set) with "-brand"; the child walks the focus and prints what it saw.
#include "mainwindow.h"

#include "ata/ata_codes.h"
#include "child_probe.h"
#include "modal_script.h"
#include "simulated_update.h"
#include "support/package_writer.h"
#include "support/sim_fixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <optional>

using cvplatform::SimulatedBackend;
using cvplatform::SimulatedDrive;

namespace {

const char ProbeVariable[] = "CVFLASH_KEYBOARD_PROBE";
const QString Table = QStringLiteral("tableWidget");
const QString SuccessTitle = QStringLiteral("Upgrade process was successful.");
const QString FailTitle = QStringLiteral("Upgrade process has failed.");
const QString SuccessText = QStringLiteral("Firmware download process completed successfully...");

QString focusName()
{
    QWidget* focus = QApplication::focusWidget();
    return focus ? focus->objectName() : QStringLiteral("<no focus>");
}

// One press and release of `key`, sent to the widget that has the focus.
void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWidget* focus = QApplication::focusWidget();
    QVERIFY2(focus != nullptr, "nothing has the focus");
    QTest::keyClick(focus, key, modifiers);
}

// Where the focus goes on each of `count` presses of Tab (forward) or Shift+Tab.
QStringList focusWalk(bool forward, int count)
{
    QStringList names;
    for (int i = 0; i < count; ++i) {
        if (forward)
            press(Qt::Key_Tab);
        else
            press(Qt::Key_Backtab, Qt::ShiftModifier);
        names << focusName();
    }
    return names;
}

// The buttons a user can press, from left to right as they stand in the window.
QStringList buttonsOnScreen(QWidget* window)
{
    QList<QPushButton*> buttons;
    for (QPushButton* b : window->findChildren<QPushButton*>())
        if (b->isVisible() && b->isEnabled()) buttons << b;
    std::sort(buttons.begin(), buttons.end(), [window](QPushButton* a, QPushButton* b) {
        return a->mapTo(window, QPoint()).x() < b->mapTo(window, QPoint()).x();
    });
    QStringList names;
    for (QPushButton* b : buttons) names << b->objectName();
    return names;
}

// How many of `points` in `shot` show `colour`.
int marked(const QImage& shot, const QList<QPoint>& points, const QColor& colour)
{
    int count = 0;
    for (const QPoint& p : points) count += shot.pixelColor(p) == colour ? 1 : 0;
    return count;
}

bool showAndActivate(QWidget* window)
{
    window->show();
    window->activateWindow();
    return QTest::qWaitForWindowActive(window);
}

// Where the focus starts, the buttons on screen, and two rounds of Tab and then two of Shift+Tab
// from there, by name.
QMap<QString, QString> walksFromTable(QWidget* window)
{
    QMap<QString, QString> seen;
    seen["start"] = focusName();
    const int round = static_cast<int>(buttonsOnScreen(window).size()) + 1;
    seen["screen"] = buttonsOnScreen(window).join(',');
    seen["tab"] = focusWalk(true, 2 * round).join(',');
    seen["backtab"] = focusWalk(false, 2 * round).join(',');
    return seen;
}

// The child side: a brand-mode window (no drives, no scan) and its walks, printed.
int probeMain()
{
    cvtest::SimulatedBackendScope noDrives;
    MainWindow window;
    if (!showAndActivate(&window)) return 2;
    QTextStream out(stdout);
    const QMap<QString, QString> seen = walksFromTable(&window);
    for (auto it = seen.begin(); it != seen.end(); ++it)
        out << it.key() << '=' << it.value() << '\n';
    return 0;
}

}  // namespace

class KeyboardTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void tabGoesRoundTableAndButtons_data();
    void tabGoesRoundTableAndButtons();
    void spaceClicksTheCurrentRowsBox();
    void enterOpensTheCurrentRowsOutcome_data();
    void enterOpensTheCurrentRowsOutcome();
    void spaceDuringAnUpdate();
    void currentRowIsFramedWhileTheTableHasFocus();
    void focusedButtonIsFramed();

private:
    void openWindow(int driveCount, int failingDevice = -1);
    void tabTo(const QString& name);
    void updateByKeyboard();
    void backFromDialogs();
    QCheckBox* box(int row) const;
    QList<bool> ticked() const;
    QPushButton* button(const char* name) const;
    QImage onScreen() const;

    QTemporaryDir dir;
    QString vicPath;
    std::optional<cvtest::SimulatedBackendScope> backendScope;
    SimulatedBackend* sim = nullptr;
    Gate gate;
    std::unique_ptr<MainWindow> window;
    QTableWidget* table = nullptr;
};

void KeyboardTest::initTestCase()
{
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QVERIFY(dir.isValid());
    vicPath = dir.filePath("new.vic");
    QVERIFY(cvtest::writeBytes(vicPath.toStdString(), firmwareImage("NEWFW001")));
}

void KeyboardTest::init()
{
    backendScope.emplace();
    sim = &backendScope->sim();
    sim->setCommandHook([this](int device, const cvplatform::AtaRequest& request) {
        gate.onCommand(device, request);
    });
}

void KeyboardTest::cleanup()
{
    gate.release();
    window.reset();
    table = nullptr;
    sim = nullptr;
    backendScope.reset();
}

// A window on `driveCount` drives, shown once its scan has listed them: the focus starts in the
// table, on its first row.
void KeyboardTest::openWindow(int driveCount, int failingDevice)
{
    for (int n = 0; n < driveCount; ++n) {
        SimulatedDrive drive = cvtest::supportedDrive();
        if (n == failingDevice) {
            cvplatform::CommandFault fault;
            fault.command = AtaDownloadMicrocode;
            fault.error = 5;
            drive.faults.push_back(fault);
        }
        sim->setDrive(n, drive);
    }
    window = std::make_unique<MainWindow>();
    table = window->findChild<QTableWidget*>(Table);
    QVERIFY(table != nullptr);
    QVERIFY(QTest::qWaitFor([this] { return table->isEnabled(); }, 10000));
    QCOMPARE(table->rowCount(), driveCount);
    QVERIFY(showAndActivate(window.get()));
    QCOMPARE(focusName(), Table);
    if (driveCount > 0) QCOMPARE(table->currentRow(), 0);
}

// Presses Tab until `name` has the focus (a round holds at most six stops).
void KeyboardTest::tabTo(const QString& name)
{
    for (int i = 0; i < 6 && focusName() != name; ++i) press(Qt::Key_Tab);
    QCOMPARE(focusName(), name);
}

// From the table: Tab to "Update Firmware...", Space, choose the file and Proceed.
void KeyboardTest::updateByKeyboard()
{
    tabTo("btnUpdateFirmware");
    ModalScript script;
    script.expect("Select Firmware File", ModalScript::chooseFile(vicPath))
        .expect("Warning", ModalScript::pressText("Proceed"));
    press(Qt::Key_Space);
    QVERIFY2(script.done(), qPrintable(script.titles().join(", ")));
    backFromDialogs();
}

// A desktop's window manager activates the window again when its dialogs close; the offscreen
// platform leaves that to the program.
void KeyboardTest::backFromDialogs()
{
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
}

QCheckBox* KeyboardTest::box(int row) const
{
    return table->cellWidget(row, 0)->findChild<QCheckBox*>();
}

QList<bool> KeyboardTest::ticked() const
{
    QList<bool> list;
    for (int r = 0; r < table->rowCount(); ++r) list << box(r)->isChecked();
    return list;
}

QPushButton* KeyboardTest::button(const char* name) const
{
    return window->findChild<QPushButton*>(name);
}

void KeyboardTest::tabGoesRoundTableAndButtons_data()
{
    QTest::addColumn<bool>("brand");
    QTest::addColumn<QStringList>("buttons");  // the stops after the table, in screen order
    QTest::newRow("normal") << false
                            << QStringList{"btnUpdateFirmware", "btnRescanForDrives", "btnAbout",
                                           "btnExit"};
    // Rescanning and the serial command are disabled.
    QTest::newRow("brand") << true << QStringList{"btnUpdateFirmware", "btnAbout", "btnExit"};
}

void KeyboardTest::tabGoesRoundTableAndButtons()
{
    QFETCH(bool, brand);
    QFETCH(QStringList, buttons);

    QMap<QString, QString> seen;
    if (brand) {
        QProcessEnvironment env;
        env.insert(QLatin1String(ProbeVariable), QStringLiteral("1"));
        const ProbeResult r =
            runProbeChild(QCoreApplication::applicationFilePath(), {QStringLiteral("-brand")}, env);
        QCOMPARE(r.exitCode, 0);
        seen = r.values;
    } else {
        openWindow(3);
        seen = walksFromTable(window.get());
    }

    QCOMPARE(seen.value("start"), Table);
    QCOMPARE(seen.value("screen"), buttons.join(','));
    const QStringList forward = buttons + QStringList{Table};
    QCOMPARE(seen.value("tab"), (forward + forward).join(','));
    QStringList backward = buttons;
    std::reverse(backward.begin(), backward.end());
    backward << Table;
    QCOMPARE(seen.value("backtab"), (backward + backward).join(','));
}

void KeyboardTest::spaceClicksTheCurrentRowsBox()
{
    openWindow(3);
    press(Qt::Key_Down);
    QCOMPARE(table->currentRow(), 1);

    QSignalSpy clicks(box(1), &QCheckBox::clicked);
    press(Qt::Key_Space);
    QCOMPARE(ticked(), (QList<bool>{false, true, false}));
    QCOMPARE(clicks.size(), 1);  // a click on the box, with all that follows one

    // A held key repeats nothing, as a held mouse button does not.
    QKeyEvent repeated(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), true);
    QApplication::sendEvent(QApplication::focusWidget(), &repeated);
    QCOMPARE(ticked(), (QList<bool>{false, true, false}));

    press(Qt::Key_Space);
    QCOMPARE(ticked(), (QList<bool>{false, false, false}));
    QCOMPARE(clicks.size(), 2);

    press(Qt::Key_Down);
    press(Qt::Key_Up);
    press(Qt::Key_Up);
    press(Qt::Key_Space);
    QCOMPARE(ticked(), (QList<bool>{true, false, false}));
    QCOMPARE(focusName(), Table);
}

void KeyboardTest::enterOpensTheCurrentRowsOutcome_data()
{
    QTest::addColumn<bool>("fails");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("title");  // empty: no box

    QTest::newRow("success, Return") << false << 0 << int(Qt::Key_Return) << SuccessTitle;
    QTest::newRow("fail, Enter") << true << 0 << int(Qt::Key_Enter) << FailTitle;
    QTest::newRow("idle row") << false << 1 << int(Qt::Key_Return) << QString();
}

// The whole way without a mouse: tick, start, and read the outcome.
void KeyboardTest::enterOpensTheCurrentRowsOutcome()
{
    QFETCH(bool, fails);
    QFETCH(int, row);
    QFETCH(int, key);
    QFETCH(QString, title);

    openWindow(2, fails ? 0 : -1);
    press(Qt::Key_Space);
    QCOMPARE(ticked(), (QList<bool>{true, false}));
    updateByKeyboard();
    QVERIFY(QTest::qWaitFor([this] { return button("btnUpdateFirmware")->isEnabled(); }, 20000));
    QCOMPARE(sim->drive(0).firmwareRevision, std::string(fails ? "SIMFW001" : "NEWFW001"));

    tabTo(Table);
    QCOMPARE(table->currentRow(), 0);
    if (row == 1) press(Qt::Key_Down);
    ModalScript script;
    if (!title.isEmpty()) script.expect(title, ModalScript::press(QMessageBox::Ok));
    press(Qt::Key(key));

    QVERIFY(script.done());
    backFromDialogs();
    QCOMPARE(script.seen.size(), title.isEmpty() ? size_t(0) : size_t(1));
    if (!title.isEmpty()) {
        const QString text = script.seen[0].text;
        if (fails)
            QVERIFY2(text.startsWith("FATAL_ERROR: Firmware download failed with error: "),
                     qPrintable(text));
        else
            QCOMPARE(text, SuccessText);
    }
    QCOMPARE(focusName(), Table);
    QCOMPARE(ticked(), (QList<bool>{true, false}));  // Enter leaves the boxes alone
}

// The boxes stay usable while an update runs, and so does Space; the running update keeps the
// drives it started with.
void KeyboardTest::spaceDuringAnUpdate()
{
    openWindow(3);
    press(Qt::Key_Space);
    gate.arm(0);
    updateByKeyboard();
    QVERIFY(QTest::qWaitFor([this] { return gate.isHeld(); }, 10000));

    // Firmware and rescan are disabled meanwhile: Tab passes them by.
    tabTo(Table);
    QCOMPARE(focusWalk(true, 3), (QStringList{"btnAbout", "btnExit", Table}));

    press(Qt::Key_Down);
    press(Qt::Key_Space);
    press(Qt::Key_Up);
    press(Qt::Key_Space);
    QCOMPARE(ticked(), (QList<bool>{false, true, false}));

    gate.release();
    QVERIFY(QTest::qWaitFor([this] { return button("btnUpdateFirmware")->isEnabled(); }, 20000));
    QCOMPARE(sim->drive(0).firmwareRevision, std::string("NEWFW001"));
    QCOMPARE(sim->drive(1).firmwareRevision, std::string("SIMFW001"));
    for (const auto& command : sim->commands())
        QVERIFY(command.registers.command != AtaDownloadMicrocode || command.device == 0);

    // Row 1, ticked only while the update ran, has no outcome; row 0 has one.
    tabTo(Table);
    press(Qt::Key_Down);
    ModalScript script;
    press(Qt::Key_Return);
    QVERIFY(script.seen.empty());
    press(Qt::Key_Up);
    script.expect(SuccessTitle, ModalScript::press(QMessageBox::Ok));
    press(Qt::Key_Return);
    QCOMPARE(script.titles(), QStringList{SuccessTitle});
    backFromDialogs();
    QCOMPARE(focusName(), Table);
}

// The window as it is on the screen: what it last painted.
QImage KeyboardTest::onScreen() const
{
    QCoreApplication::processEvents();
    return window->screen()->grabWindow(window->winId()).toImage();
}

// The edges of each row: the top and bottom of every cell, the left end of the first cell and
// the right end of the last.
void KeyboardTest::currentRowIsFramedWhileTheTableHasFocus()
{
    openWindow(3);
    const QColor mark = table->palette().color(QPalette::Active, QPalette::Highlight);
    QVERIFY(mark != table->palette().color(QPalette::Active, QPalette::Base));
    QVERIFY(mark != table->palette().color(QPalette::Active, QPalette::AlternateBase));

    const auto edges = [this](int row) {
        QList<QPoint> points;
        const QPoint offset = table->viewport()->mapTo(window.get(), QPoint());
        for (int c = 0; c < table->columnCount(); ++c) {
            const QRect cell = table->visualRect(table->model()->index(row, c)).translated(offset);
            points << QPoint(cell.center().x(), cell.top())
                   << QPoint(cell.center().x(), cell.bottom());
            if (c == 0) points << QPoint(cell.left(), cell.center().y());
            if (c == table->columnCount() - 1) points << QPoint(cell.right(), cell.center().y());
        }
        return points;
    };
    const int all = 2 * table->columnCount() + 2;
    const auto rows = [&] {
        const QImage shot = onScreen();
        return QList<int>{marked(shot, edges(0), mark), marked(shot, edges(1), mark),
                          marked(shot, edges(2), mark)};
    };

    QTRY_COMPARE(rows(), (QList<int>{all, 0, 0}));
    press(Qt::Key_Down);
    QTRY_COMPARE(rows(), (QList<int>{0, all, 0}));
    press(Qt::Key_Tab);  // the table loses the focus
    QCOMPARE(focusName(), QStringLiteral("btnUpdateFirmware"));
    QTRY_COMPARE(rows(), (QList<int>{0, 0, 0}));
    press(Qt::Key_Backtab, Qt::ShiftModifier);
    QTRY_COMPARE(rows(), (QList<int>{0, all, 0}));

    // The cells keep their look: the table's style sheet and palette are as the window set them.
    QCOMPARE(table->styleSheet(),
             QStringLiteral("QTableView::item { border: 0px; margin: 0px; padding: 4px;}"));
    QCOMPARE(table->palette().color(QPalette::Active, QPalette::Base), QColor(255, 255, 255));
    QCOMPARE(table->palette().color(QPalette::Active, QPalette::AlternateBase),
             QColor(239, 239, 241));
}

// The button that has the focus is framed, on all four sides and just inside its edges, in the
// highlight colour of the buttons' palette; no other button is.
void KeyboardTest::focusedButtonIsFramed()
{
    openWindow(1);
    const QStringList names{"btnUpdateFirmware", "btnRescanForDrives", "btnAbout", "btnExit"};
    const auto framed = [&] {
        const QImage shot = onScreen();
        QList<int> counts;
        for (const QString& name : names) {
            QPushButton* b = button(qPrintable(name));
            const QColor mark = b->palette().color(QPalette::Active, QPalette::Highlight);
            const QRect r(b->mapTo(window.get(), QPoint()), b->size());
            const QPoint c = r.center();
            counts << marked(shot,
                             {{c.x(), r.top()},
                              {c.x(), r.top() + 1},
                              {c.x(), r.bottom()},
                              {c.x(), r.bottom() - 1},
                              {r.left(), c.y()},
                              {r.left() + 1, c.y()},
                              {r.right(), c.y()},
                              {r.right() - 1, c.y()}},
                             mark);
        }
        return counts;
    };
    const QPalette buttons = button("btnAbout")->palette();
    QVERIFY(buttons.color(QPalette::Active, QPalette::Highlight) !=
            buttons.color(QPalette::Active, QPalette::Button));

    QTRY_COMPARE(framed(), (QList<int>{0, 0, 0, 0}));
    for (int i = 0; i < names.size(); ++i) {
        press(Qt::Key_Tab);
        QList<int> expected{0, 0, 0, 0};
        expected[i] = 8;
        QTRY_COMPARE(framed(), expected);
    }
    press(Qt::Key_Tab);
    QCOMPARE(focusName(), Table);
    QTRY_COMPARE(framed(), (QList<int>{0, 0, 0, 0}));
    QCOMPARE(button("btnAbout")->palette(), buttons);

    // The frame stays on its button when a longer caption lays the row out anew.
    press(Qt::Key_Tab);
    press(Qt::Key_Tab);
    QCOMPARE(focusName(), QStringLiteral("btnRescanForDrives"));
    const QRect before = button("btnRescanForDrives")->geometry();
    button("btnUpdateFirmware")->setText(QString(60, QLatin1Char('W')));
    QTRY_VERIFY(button("btnRescanForDrives")->geometry() != before);
    QTRY_COMPARE(framed(), (QList<int>{0, 8, 0, 0}));
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (qEnvironmentVariableIsSet(ProbeVariable)) return probeMain();
    KeyboardTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_keyboard.moc"
