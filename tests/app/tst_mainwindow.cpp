// Main window: the form (sizes, palettes, fonts, header, buttons, texts), the constructor's mode and
// title rules, the background, the serial command, the about command and the compiled-in pictures.
//
// Start-up depends on the command line and on the executable's own file, so some cases run this
// test program again as a child (CVFLASH_MAINWINDOW_PROBE set): through a link named Drive.Fix.exe,
// with other arguments, or as a copy carrying custom data. The child builds a window, prints what
// it sees as key=value lines and ends.
#include "mainwindow.h"

#include "child_probe.h"
#include "customdata/customdata.h"
#include "modal_script.h"
#include "palette_groups.h"
#include "support/sim_fixture.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QHBoxLayout>
#include <QIcon>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QMovie>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTextEdit>
#include <QtTest>

#include <memory>

namespace {

// Presence of this variable makes main run probeMain instead of the test suite; its value is the
// probe mode, where "exit" asks the child to click Exit and any other value just prints and
// returns.
const char ProbeVariable[] = "CVFLASH_MAINWINDOW_PROBE";

// Searches the whole widget tree under window by object name and returns null when no push button
// has that name, so callers that dereference the result rely on the form having it.
QPushButton* button(QWidget* window, const char* name)
{
    return window->findChild<QPushButton*>(QLatin1String(name));
}

// Loads the string as HTML into a throwaway QTextDocument and returns its plain text, so tooltips
// can be compared without their markup, with block boundaries coming back as newlines.
QString plainText(const QString& richText)
{
    QTextDocument doc;
    doc.setHtml(richText);
    return doc.toPlainText();
}

// Formats only red, green and blue as decimal "r,g,b", so comparisons ignore alpha and failures
// print readable triples; QColor(200, 30, 30) gives "200,30,30".
QString rgb(const QColor& c)
{
    return QStringLiteral("%1,%2,%3").arg(c.red()).arg(c.green()).arg(c.blue());
}

// The child side: one window, its state printed, then gone (or, on request, ended by "Exit").
int probeMain(int argc, char** argv)
{
    // The application object must exist before any widget is built; the child parses its own argc
    // and argv here, which is where the window's mode and title come from.
    QApplication app(argc, argv);
    // Every window in these tests scans simulated drives only (none at all): nothing reaches a
    // disk.
    cvtest::SimulatedBackendScope noDrives;
    // Built from the child's own command line and executable, so the printed state reflects the
    // link, arguments or copy the parent chose.
    MainWindow window;
    // Each line is key=value; QTextStream writes bools as 1 or 0, which is what the parent
    // compares against.
    QTextStream out(stdout);
    out << "title=" << window.windowTitle() << '\n';
    out << "firmware=" << button(&window, "btnUpdateFirmware")->text() << '\n';
    out << "rescan=" << button(&window, "btnRescanForDrives")->text() << '\n';
    out << "rescanEnabled=" << button(&window, "btnRescanForDrives")->isEnabled() << '\n';
    out << "serialHidden=" << button(&window, "btnUpdateSerial")->isHidden() << '\n';
    out << "serialEnabled=" << button(&window, "btnUpdateSerial")->isEnabled() << '\n';
    // Renders the window offscreen without showing it and samples point (600, 40), which lies
    // inside the top strip that rowsOfTheWindow places at (9, 0) with size 942x80; the background
    // cases compare this triple.
    out << "pixel=" << rgb(window.grab().toImage().pixelColor(600, 40)) << '\n';
    // Records whether any modal widget is active once construction has finished; the background
    // cases expect "0".
    out << "modal=" << (QApplication::activeModalWidget() != nullptr) << '\n';
    // Flushed before the exit path so the parent has every line even when clicking Exit ends the
    // process inside exec.
    out.flush();
    if (qEnvironmentVariable(ProbeVariable) == QLatin1String("exit")) {
        window.show();
        // A zero-delay single shot fires only once app.exec() runs the event loop, so the click
        // happens on a shown window inside a live loop.
        QTimer::singleShot(0, button(&window, "btnExit"), &QPushButton::click);
        app.exec();
        return 3;  // only reached when "Exit" did not end the process
    }
    // Zero tells the parent the probe finished normally; the window and then the application are
    // destroyed on return, in reverse order of construction.
    return 0;
}

ProbeResult runProbe(const QString& program, const QStringList& arguments,
                     const QString& mode = QStringLiteral("1"))
{
    // Holds only the variables set here: the probe mode and, in exit mode, ASAN_OPTIONS.
    QProcessEnvironment env;
    // Any value makes the child take the probe path; the default "1" means print and return.
    env.insert(QLatin1String(ProbeVariable), mode);
    if (mode == QLatin1String("exit")) {
        // "Exit" ends the process without destroying the window, on purpose: in a sanitizer
        // build the leak check would turn that into a failing exit code.
        QString asan = qEnvironmentVariable("ASAN_OPTIONS");
        // Appends to whatever options the parent already has, using ':' as separator, so
        // "halt_on_error=1" becomes "halt_on_error=1:detect_leaks=0" and nothing is dropped.
        if (!asan.isEmpty()) asan += ':';
        env.insert(QStringLiteral("ASAN_OPTIONS"), asan + QStringLiteral("detect_leaks=0"));
    }
    // The result carries the child's exit code and its key=value lines parsed into values.
    return runProbeChild(program, arguments, env);
}

// The palettes of the form, role by role: (Active and Inactive, Disabled).
struct RoleColours {
    // The palette role whose brush is checked.
    QPalette::ColorRole role;
    // Used in the data row tags, e.g. "window/<group>/WindowText".
    const char* name;
    // Index 0 is expected for the Active and Inactive groups, index 1 for Disabled; PaletteGroups
    // maps each group to its column.
    QRgb window[2];
    // Colours expected on the view widgets: the table and the help box.
    QRgb view[2];
    // Colours expected on the five buttons of the bottom row.
    QRgb button[2];
};

// Fifteen roles, each with expected colours for the window kind, the view kind and the button
// kind; palettes_data crosses every row with every palette group.
const RoleColours PaletteTable[] = {
    {QPalette::WindowText,
     "WindowText",
     {qRgb(0, 0, 0), qRgb(0, 32, 50)},
     {qRgb(0, 0, 0), qRgb(112, 111, 113)},
     {qRgb(0, 0, 0), qRgb(107, 107, 107)}},
    {QPalette::Button,
     "Button",
     {qRgb(0, 65, 101), qRgb(0, 65, 101)},
     {qRgb(224, 223, 227), qRgb(224, 223, 227)},
     {qRgb(214, 214, 214), qRgb(214, 214, 214)}},
    {QPalette::Light,
     "Light",
     {qRgb(0, 97, 152), qRgb(0, 97, 152)},
     {qRgb(255, 255, 255), qRgb(255, 255, 255)},
     {qRgb(255, 255, 255), qRgb(255, 255, 255)}},
    {QPalette::Midlight,
     "Midlight",
     {qRgb(0, 81, 126), qRgb(0, 81, 126)},
     {qRgb(239, 239, 241), qRgb(239, 239, 241)},
     {qRgb(234, 234, 234), qRgb(234, 234, 234)}},
    {QPalette::Dark,
     "Dark",
     {qRgb(0, 32, 50), qRgb(0, 32, 50)},
     {qRgb(112, 111, 113), qRgb(112, 111, 113)},
     {qRgb(107, 107, 107), qRgb(107, 107, 107)}},
    {QPalette::Mid,
     "Mid",
     {qRgb(0, 43, 67), qRgb(0, 43, 67)},
     {qRgb(149, 149, 151), qRgb(149, 149, 151)},
     {qRgb(143, 143, 143), qRgb(143, 143, 143)}},
    {QPalette::Text,
     "Text",
     {qRgb(0, 0, 0), qRgb(0, 32, 50)},
     {qRgb(0, 0, 0), qRgb(112, 111, 113)},
     {qRgb(0, 0, 0), qRgb(107, 107, 107)}},
    {QPalette::BrightText,
     "BrightText",
     {qRgb(255, 255, 255), qRgb(255, 255, 255)},
     {qRgb(255, 255, 255), qRgb(255, 255, 255)},
     {qRgb(255, 255, 255), qRgb(255, 255, 255)}},
    {QPalette::ButtonText,
     "ButtonText",
     {qRgb(0, 0, 0), qRgb(0, 32, 50)},
     {qRgb(0, 0, 0), qRgb(112, 111, 113)},
     {qRgb(0, 0, 0), qRgb(107, 107, 107)}},
    {QPalette::Base,
     "Base",
     {qRgb(0, 0, 0), qRgb(0, 65, 101)},
     {qRgb(255, 255, 255), qRgb(224, 223, 227)},
     {qRgb(255, 255, 255), qRgb(214, 214, 214)}},
    {QPalette::Window,
     "Window",
     {qRgb(0, 65, 101), qRgb(0, 65, 101)},
     {qRgb(224, 223, 227), qRgb(224, 223, 227)},
     {qRgb(214, 214, 214), qRgb(214, 214, 214)}},
    {QPalette::Shadow,
     "Shadow",
     {qRgb(0, 0, 0), qRgb(0, 0, 0)},
     {qRgb(0, 0, 0), qRgb(0, 0, 0)},
     {qRgb(0, 0, 0), qRgb(0, 0, 0)}},
    {QPalette::AlternateBase,
     "AlternateBase",
     {qRgb(0, 32, 50), qRgb(0, 65, 101)},
     {qRgb(239, 239, 241), qRgb(224, 223, 227)},
     {qRgb(234, 234, 234), qRgb(214, 214, 214)}},
    {QPalette::ToolTipBase,
     "ToolTipBase",
     {qRgb(255, 255, 220), qRgb(255, 255, 220)},
     {qRgb(255, 255, 220), qRgb(255, 255, 220)},
     {qRgb(255, 255, 220), qRgb(255, 255, 220)}},
    {QPalette::ToolTipText,
     "ToolTipText",
     {qRgb(0, 0, 0), qRgb(0, 0, 0)},
     {qRgb(0, 0, 0), qRgb(0, 0, 0)},
     {qRgb(0, 0, 0), qRgb(0, 0, 0)}},
};

}  // namespace

// The fixture builds a fresh MainWindow before each test function and data row and destroys it
// after, so no state carries from one test to the next.
class MainWindowTest : public QObject {
    Q_OBJECT

private:
    // Lives as long as the test object, so every window built in any slot, including the local
    // ones in fonts and scanningStateDuringFirstScan, scans no drives.
    cvtest::SimulatedBackendScope noDrives;
    // Recreated by init and reset by cleanup; tests reach it through child() and button().
    std::unique_ptr<MainWindow> window;
    // Shared by all tests for links, executable copies and data files, and removed with its
    // contents when the test object is destroyed.
    QTemporaryDir scratch;

    // Looks up any widget by object name under the current window and returns null when none
    // matches.
    QWidget* child(const char* name) { return window->findChild<QWidget*>(QLatin1String(name)); }

private slots:
    // A failure here aborts the whole run, since several tests write into scratch.
    void initTestCase() { QVERIFY(scratch.isValid()); }

    void init()
    {
        // The constructor starts the first scan; waiting for the button text to go back to "Rescan
        // For Drives" ensures each test begins after that scan has completed, with an empty table.
        window = std::make_unique<MainWindow>();
        // The first scan (of no drives) completes through the event loop.
        QTRY_COMPARE(button(window.get(), "btnRescanForDrives")->text(),
                     QStringLiteral("Rescan For Drives"));
    }

    // Destroys the window before the next init builds another, so two fixture windows never
    // coexist.
    void cleanup() { window.reset(); }

    // Minimum and maximum equal to the size make the window non-resizable at 960x540, the same
    // size the compiled-in background has.
    void fixedSizeWithoutBars()
    {
        QCOMPARE(window->size(), QSize(960, 540));
        QCOMPARE(window->minimumSize(), QSize(960, 540));
        QCOMPARE(window->maximumSize(), QSize(960, 540));
        QCOMPARE(window->objectName(), QStringLiteral("MainWindow"));
        QVERIFY(!window->findChild<QMenuBar*>());
        QVERIFY(!window->findChild<QStatusBar*>());
        QVERIFY(!window->windowIcon().isNull());
    }

    void rowsOfTheWindow()
    {
        // Child geometries are only final once the window is shown and exposed, so positions are
        // read after qWaitForWindowExposed.
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QWidget* table = child("tableWidget");
        // x 9 with width 942 leaves 9 pixels at each side: 9 + 942 + 9 = 960.
        QCOMPARE(child("label")->geometry(), QRect(9, 0, 942, 80));
        QCOMPARE(table->y(), 86);  // strip, then 6 pixels of spacing
        QCOMPARE(child("widget")->height(), 3);  // the gap between table and help box
        // geometry().bottom() is y + height - 1, so bottom + 1 is the first row under the table
        // and 6 more is the spacing; a table at y 86 with height 300 ends at 385 and puts the gap
        // at 392.
        QCOMPARE(child("widget")->y(), table->geometry().bottom() + 1 + 6);
        QCOMPARE(child("textExplanation")->height(), 80);
        QCOMPARE(child("widget_3")->height(), 25);
        // The button row must end inside the 540-pixel window height.
        QVERIFY(child("widget_3")->geometry().bottom() < 540);
    }

    // Adds one row per role, per palette group and per kind, so each expected colour is a
    // separately named case.
    void palettes_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("role");
        QTest::addColumn<int>("group");
        QTest::addColumn<QRgb>("colour");
        for (const RoleColours& row : PaletteTable) {
            for (const PaletteGroup& g : PaletteGroups) {
                QTest::addRow("window/%s/%s", g.name, row.name)
                    << "window" << int(row.role) << int(g.group) << row.window[g.column];
                QTest::addRow("view/%s/%s", g.name, row.name)
                    << "view" << int(row.role) << int(g.group) << row.view[g.column];
                QTest::addRow("button/%s/%s", g.name, row.name)
                    << "button" << int(row.role) << int(g.group) << row.button[g.column];
            }
        }
    }

    // Every widget of the row's kind must resolve the role and group to a solid brush of the
    // expected colour.
    void palettes()
    {
        QFETCH(QString, kind);
        QFETCH(int, role);
        QFETCH(int, group);
        QFETCH(QRgb, colour);
        QList<QWidget*> widgets;
        // The window kind also covers the central widget, strip, gap and button row, which pass
        // only through inheritance, as inheritedPalettesAreNotOwn confirms.
        if (kind == QLatin1String("window"))
            // The window carries it; the strip, the gap and the button row inherit it.
            widgets = {window.get(), child("centralWidget"), child("label"), child("widget"),
                       child("widget_3")};
        else if (kind == QLatin1String("view"))
            widgets = {child("tableWidget"), child("textExplanation")};
        else
            widgets = {child("btnUpdateFirmware"), child("btnUpdateSerial"),
                       child("btnRescanForDrives"), child("btnAbout"), child("btnExit")};
        for (QWidget* w : widgets) {
            const QBrush brush =
                w->palette().brush(QPalette::ColorGroup(group), QPalette::ColorRole(role));
            // Checked first so a gradient or texture brush whose colour happened to match would
            // still fail.
            QCOMPARE(brush.style(), Qt::SolidPattern);
            QCOMPARE(rgb(brush.color()), rgb(QColor(colour)));
        }
    }

    // WA_SetPalette is set only when a palette is assigned to the widget itself; these four must
    // get their colours purely by propagation from the window.
    void inheritedPalettesAreNotOwn()
    {
        for (const char* name : {"centralWidget", "label", "widget", "widget_3"})
            QVERIFY2(!child(name)->testAttribute(Qt::WA_SetPalette), name);
    }

    // A second window is needed because the fixture window has already finished its first scan,
    // after which the table may carry another font.
    void fonts()
    {
        // The form's table font, before the first completed scan refills the table with its own.
        MainWindow fresh;
        const QFont tableFont = fresh.findChild<QWidget*>(QStringLiteral("tableWidget"))->font();
        QCOMPARE(tableFont.family(), QStringLiteral("Courier New"));
        QCOMPARE(tableFont.pointSizeF(), 8.0);
        QCOMPARE(tableFont.weight(), QFont::Normal);
        // Masks the strategy so only the antialias preference matters and other strategy flags may
        // vary.
        QCOMPARE(tableFont.styleStrategy() & QFont::PreferAntialias, QFont::PreferAntialias);
        QCOMPARE(child("textExplanation")->font().pointSizeF(), 10.0);

        // The scanning label has no name checked here, so it is found by its exact text, with six
        // newlines and three tabs.
        const QString scanningText =
            QStringLiteral("\n\n\n\n\n\n\t\t\tScanning For Drives. Please wait...");
        QLabel* scanning = nullptr;
        // If several labels carry that text, the last one found is the one checked.
        for (QLabel* l : window->findChildren<QLabel*>())
            if (l->text() == scanningText) scanning = l;
        QVERIFY(scanning);
        QCOMPARE(scanning->font().family(), QStringLiteral("Courier New"));
        QCOMPARE(scanning->font().pointSizeF(), 12.0);
        QCOMPARE(scanning->font().weight(), QFont::Bold);
        QVERIFY(scanning->isHidden());  // the scan has completed
    }

    // With no simulated drives the table stays empty after the first scan, while its seven column
    // captions come from the form.
    void tableSettings()
    {
        auto* table = window->findChild<QTableWidget*>(QStringLiteral("tableWidget"));
        QCOMPARE(table->columnCount(), 7);
        QCOMPARE(table->rowCount(), 0);
        const QStringList captions = {"All",     "",          "Model",        "Serial No.",
                                      "FW Rev.", "Signature", "Capacity (GB)"};
        for (int c = 0; c < 7; ++c) {
            // Each header item must exist before its text is read; the failure message names the
            // column index.
            QVERIFY2(table->horizontalHeaderItem(c), qPrintable(QString::number(c)));
            QCOMPARE(table->horizontalHeaderItem(c)->text(), captions[c]);
        }
        // Column 1's caption is blank, not the column number.
        QCOMPARE(table->model()->headerData(1, Qt::Horizontal).toString(), QString());
        QVERIFY(table->verticalHeader()->isHidden());
        QVERIFY(table->horizontalHeader()->stretchLastSection());
        QVERIFY(!table->horizontalHeader()->cascadingSectionResizes());
        QCOMPARE(table->editTriggers(), QAbstractItemView::NoEditTriggers);
        QCOMPARE(table->selectionMode(), QAbstractItemView::NoSelection);
        QVERIFY(table->alternatingRowColors());
        QVERIFY(!table->isCornerButtonEnabled());
        QVERIFY(table->hasMouseTracking());
        QVERIFY(table->autoFillBackground());
        QVERIFY(static_cast<QTextEdit*>(child("textExplanation"))->isReadOnly());
    }

    // Six layout items: three command buttons, a spacer at index 3, then About and Exit; a null
    // name marks the spacer slot, whose width entry of 0 is never used.
    void buttonRow()
    {
        auto* row = qobject_cast<QHBoxLayout*>(child("widget_3")->layout());
        QVERIFY(row);
        QCOMPARE(row->spacing(), 3);
        QCOMPARE(row->count(), 6);
        const char* names[] = {"btnUpdateFirmware",  "btnUpdateSerial",
                               "btnRescanForDrives", nullptr,
                               "btnAbout",           "btnExit"};
        const int minimumWidths[] = {150, 150, 150, 0, 75, 75};
        for (int i = 0; i < 6; ++i) {
            if (!names[i]) {
                QVERIFY(row->itemAt(i)->spacerItem());
                continue;
            }
            QCOMPARE(row->itemAt(i)->widget(), child(names[i]));
            QCOMPARE(child(names[i])->minimumWidth(), minimumWidths[i]);
            QVERIFY(child(names[i])->hasMouseTracking());
        }
        // A maximum width equal to its minimum fixes the serial button at 150 pixels; it starts
        // hidden in normal mode.
        QCOMPARE(child("btnUpdateSerial")->maximumWidth(), 150);
        QVERIFY(child("btnUpdateSerial")->isHidden());

        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QCOMPARE(button(window.get(), "btnUpdateFirmware")->text(),
                 QStringLiteral("Update Firmware..."));
        QCOMPARE(button(window.get(), "btnRescanForDrives")->text(),
                 QStringLiteral("Rescan For Drives"));
        QCOMPARE(button(window.get(), "btnAbout")->text(), QStringLiteral("About..."));
        QCOMPARE(button(window.get(), "btnExit")->text(), QStringLiteral("Exit"));
        // Left to right: firmware, rescan, free space, about, exit against the right edge.
        QVERIFY(child("btnUpdateFirmware")->x() < child("btnRescanForDrives")->x());
        // The spacer must leave more than 100 pixels between Rescan and About; the hidden serial
        // button takes no room in the row.
        QVERIFY(child("btnRescanForDrives")->geometry().right() + 100 < child("btnAbout")->x());
        QVERIFY(child("btnAbout")->x() < child("btnExit")->x());
        // right() is x + width - 1, so Exit must end on the last pixel column of the button row.
        QCOMPARE(child("btnExit")->geometry().right(), child("widget_3")->width() - 1);
    }

    // Each expected text is the tooltip's title line, a newline, then its description; the
    // trailing space after the rescan text is part of the expected value.
    void toolTips_data()
    {
        QTest::addColumn<QString>("widget");
        QTest::addColumn<QString>("text");
        QTest::newRow("table") << "tableWidget"
                               << "Detected Drives\nList of supported drives detected on your "
                                  "system. Please put a check "
                                  "mark to the drives that you want update. Click on drive icon to "
                                  "see the output from "
                                  "the last operation.";
        QTest::newRow("firmware")
            << "btnUpdateFirmware"
            << "Update Firmware...\nUpdates the firmware on the selected drives above. You will be "
               "prompted to choose a firmware file after clicking this button.";
        QTest::newRow("serial")
            << "btnUpdateSerial"
            << "Update Serial EEPROM...\nUpdates the Serial EEPROM on the selected drives above. "
               "You "
               "will be prompted to choose a Serial EEPROM file after clicking this button.";
        QTest::newRow("rescan")
            << "btnRescanForDrives"
            << "Rescan For Drives\nRescans the system for drives and refreshes the list above. ";
        QTest::newRow("about") << "btnAbout"
                               << "About...\nOpens up the About dialog that displays version and "
                                  "copyright information.";
        QTest::newRow("exit") << "btnExit"
                              << "Exit\nExits this application.";
    }

    void toolTips()
    {
        QFETCH(QString, widget);
        QFETCH(QString, text);
        const QString tip = child(qPrintable(widget))->toolTip();
        // Starting with '<' and passing mightBeRichText means Qt shows the tooltip as formatted
        // text rather than raw markup.
        QVERIFY(tip.startsWith('<'));
        QVERIFY(Qt::mightBeRichText(tip));
        QCOMPARE(plainText(tip), text);
    }

    // The help box opens with its introduction text, and the window, the strip and the help box
    // carry no tooltips of their own; helpBox() must return the same widget the form names
    // textExplanation.
    void helpBoxIntroduction()
    {
        auto* help = static_cast<QTextEdit*>(child("textExplanation"));
        QCOMPARE(help->toPlainText(),
                 QStringLiteral("Online Help\nTo see the online help for any of the items in this "
                                "window, please move your mouse over the item of interest."));
        QVERIFY(window->toolTip().isEmpty());
        QVERIFY(child("label")->toolTip().isEmpty());
        QVERIFY(help->toolTip().isEmpty());
        QCOMPARE(window->helpBox(), help);
    }

    // Until control returns to the event loop the window stays in the scanning state: Rescan reads
    // Stop Rescanning and stays enabled while Update Firmware and the table are disabled;
    // QTRY_COMPARE then spins the loop until the scan completes.
    void scanningStateDuringFirstScan()
    {
        // A fresh window is in the scanning state until the event loop delivers the completion.
        MainWindow fresh;
        QCOMPARE(button(&fresh, "btnRescanForDrives")->text(), QStringLiteral("Stop Rescanning"));
        QVERIFY(button(&fresh, "btnRescanForDrives")->isEnabled());
        QVERIFY(!button(&fresh, "btnUpdateFirmware")->isEnabled());
        QVERIFY(!fresh.findChild<QWidget*>(QStringLiteral("tableWidget"))->isEnabled());
        QTRY_COMPARE(button(&fresh, "btnRescanForDrives")->text(),
                     QStringLiteral("Rescan For Drives"));
        QVERIFY(button(&fresh, "btnUpdateFirmware")->isEnabled());
    }

    // Brand mode needs exactly one argument equal to "-brand"; a second argument in either order,
    // or another case, keeps normal mode.
    void modeDecision_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("brand");
        QTest::newRow("no argument") << QStringList() << false;
        QTest::newRow("-brand") << QStringList{"-brand"} << true;
        QTest::newRow("-brand and another") << QStringList{"-brand", "-x"} << false;
        QTest::newRow("another and -brand") << QStringList{"-x", "-brand"} << false;
        QTest::newRow("-BRAND") << QStringList{"-BRAND"} << false;
    }

    void modeDecision()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, brand);
        // Through a link whose name holds several dots: the title is the part before the first.
        const QString link = scratch.filePath(QStringLiteral("Drive.Fix.exe"));
        // Created once and reused by later rows, since scratch lives for the whole run;
        // QFile::link makes a symbolic link on Unix and a shortcut on Windows.
        if (!QFileInfo::exists(link))
            QVERIFY(QFile::link(QCoreApplication::applicationFilePath(), link));
        const ProbeResult r = runProbe(link, arguments);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.values.value("title"), QStringLiteral("Drive"));
        // The serial button is hidden in both modes.
        QCOMPARE(r.values.value("serialHidden"), QStringLiteral("1"));
        if (brand) {
            QCOMPARE(r.values.value("firmware"), QStringLiteral("Create Branded App..."));
            QCOMPARE(r.values.value("rescan"), QStringLiteral("Rescan For Drives"));  // no scan
            // In brand mode Rescan and the serial button are disabled and no first scan starts.
            QCOMPARE(r.values.value("rescanEnabled"), QStringLiteral("0"));
            QCOMPARE(r.values.value("serialEnabled"), QStringLiteral("0"));
        } else {
            QCOMPARE(r.values.value("firmware"), QStringLiteral("Update Firmware..."));
            QCOMPARE(r.values.value("rescan"),
                     QStringLiteral("Stop Rescanning"));  // first scan runs
            QCOMPARE(r.values.value("rescanEnabled"), QStringLiteral("1"));
            QCOMPARE(r.values.value("serialEnabled"), QStringLiteral("1"));
        }
    }

    // Rows differ in what, if anything, is attached to the executable the child runs; each expects
    // one pixel triple at (600, 40).
    void background_data()
    {
        QTest::addColumn<QString>("record");  // "" none, "image", "text"
        QTest::addColumn<QString>("pixel");
        // The built-in case reads its expected pixel from the same resource the window uses, at
        // the point probeMain samples.
        const QImage builtIn(QStringLiteral(":pics/bkg"));
        QTest::newRow("built-in") << "" << rgb(builtIn.pixelColor(600, 40));
        QTest::newRow("own picture") << "image"
                                     << "200,30,30";
        // Not a picture: no background at all (the window colour shows), and no message.
        QTest::newRow("record not a picture") << "text"
                                              << "0,65,101";
    }

    // For "image" and "text" the executable is copied and the data file is attached to the copy as
    // custom data named BrandingBackground; the built-in case runs this executable unchanged.
    // Every case starts the child with -brand.
    void background()
    {
        QFETCH(QString, record);
        QFETCH(QString, pixel);
        QString program = QCoreApplication::applicationFilePath();
        if (!record.isEmpty()) {
            const QString data = scratch.filePath(QStringLiteral("record-") + record);
            if (record == QLatin1String("image")) {
                // Same size as the window and one uniform colour, so any sampled point reads
                // 200,30,30.
                QImage picture(960, 540, QImage::Format_RGB32);
                picture.fill(QColor(200, 30, 30));
                QVERIFY(picture.save(data, "PNG"));
            } else {
                QFile f(data);
                QVERIFY(f.open(QIODevice::WriteOnly));
                f.write("this is not a picture\n");
            }
            program =
                scratch.filePath(QStringLiteral("Branded-") + record + QStringLiteral(".exe"));
            // QFile::copy does not overwrite an existing file, so any earlier copy is removed
            // first.
            QFile::remove(program);
            QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), program));
            // Holds the UTF-8 bytes alive for the const char* pointers passed to CustomDataFile
            // and addCustomData.
            const QByteArray target = program.toUtf8();
            CustomDataFile file(target.constData());
            // QFile::encodeName gives the data path in the local 8-bit file name encoding.
            file.addCustomData(QFile::encodeName(data).constData(), target.constData(),
                               "BrandingBackground");
            // Ensures the owner may execute the copy before it is started as the child.
            QVERIFY(QFile::setPermissions(program, QFile::permissions(program) | QFile::ExeOwner));
        }
        const ProbeResult r = runProbe(program, {QStringLiteral("-brand")});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.values.value("pixel"), pixel);
        // None of the rows, including the one whose record is not a picture, may leave a modal
        // message active after construction.
        QCOMPARE(r.values.value("modal"), QStringLiteral("0"));
    }

    // In exit mode probeMain returns 3 only if Exit failed to end the process, so exit code 0
    // shows Exit ended it with 0.
    void exitButtonEndsWithZero()
    {
        const ProbeResult r = runProbe(QCoreApplication::applicationFilePath(),
                                       {QStringLiteral("-brand")}, QStringLiteral("exit"));
        QCOMPARE(r.exitCode, 0);
    }

    // The file dialog is answered by rejecting it; the command must then stop without any further
    // modal window.
    void serialCommandCancelled()
    {
        ModalScript script;
        script.expect(QStringLiteral("Select Serial EEPROM File"), [](QWidget* dialog) {
            auto* fd = qobject_cast<QFileDialog*>(dialog);
            QVERIFY(fd);
            QCOMPARE(fd->nameFilters(), QStringList{"Serial EEPROM files (*.bin)"});
            static_cast<QDialog*>(dialog)->reject();
        });
        // A same-thread invokeMethod calls the slot directly, so it returns only after the slot's
        // modal dialogs have closed, which the script handles in the meantime.
        QVERIFY(QMetaObject::invokeMethod(window.get(), "on_btnUpdateSerial_clicked"));
        QVERIFY(script.done());
        // titles() lists every modal window seen, in order; only the file dialog appears here.
        QCOMPARE(script.titles(), QStringList{"Select Serial EEPROM File"});
    }

    void serialCommandWithFile()
    {
        const QString chosen = scratch.filePath(QStringLiteral("eeprom.bin"));
        {
            QFile f(chosen);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // Exactly two bytes are written so the size check at the end detects any rewrite or
            // truncation.
            f.write("\x01\x02", 2);
        }
        ModalScript script;
        bool boxChecked = false;
        script.expect(QStringLiteral("Select Serial EEPROM File"), ModalScript::chooseFile(chosen))
            .expect(QStringLiteral("Processing The Command"), [&](QWidget* dialog) {
                auto* box = qobject_cast<QMessageBox*>(dialog);
                QVERIFY(box);
                QCOMPARE(box->text(),
                         QStringLiteral("Please wait. This process may take up to 10 minutes."));
                QCOMPARE(box->icon(), QMessageBox::Information);
                // Exactly one button, and it must be the standard Cancel.
                QCOMPARE(box->buttons().size(), 1);
                QCOMPARE(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Cancel));
                boxChecked = true;
                box->button(QMessageBox::Cancel)->click();
            });
        QVERIFY(QMetaObject::invokeMethod(window.get(), "on_btnUpdateSerial_clicked"));
        QVERIFY(script.done());
        QVERIFY(boxChecked);
        QCOMPARE(script.titles(),
                 (QStringList{"Select Serial EEPROM File", "Processing The Command"}));
        QCOMPARE(QFileInfo(chosen).size(), qint64(2));  // never opened for writing
    }

    void aboutCommand()
    {
        // baseName stops at the first dot, so "tst_mainwindow.exe" gives "tst_mainwindow", the
        // same rule that turns Drive.Fix.exe into "Drive".
        const QString name = QFileInfo(QCoreApplication::arguments().first()).baseName();
        QCOMPARE(window->windowTitle(), name);
        ModalScript script;
        QString appNameLabel;
        // The About dialog is titled "About " plus the window title, is parented to the window,
        // and shows the name in lblAppName; OK closes it.
        script.expect(QStringLiteral("About ") + name, [&](QWidget* dialog) {
            appNameLabel = dialog->findChild<QLabel*>(QStringLiteral("lblAppName"))->text();
            QVERIFY(dialog->parentWidget() == window.get());
            dialog->findChild<QPushButton*>(QStringLiteral("btnOK"))->click();
        });
        QVERIFY(QMetaObject::invokeMethod(window.get(), "on_btnAbout_clicked"));
        QVERIFY(script.done());
        QCOMPARE(script.titles(), QStringList{QStringLiteral("About ") + name});
        QCOMPARE(appNameLabel, name);
        // No QDialog remains a child of the window once the command has returned.
        QVERIFY(!window->findChild<QDialog*>());  // the dialog is gone again
    }

    // Each compiled-in picture with its expected pixel size and the format QImageReader reports;
    // the status pictures are all 24x24 and only the processing one is a GIF.
    void compiledInPictures_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QByteArray>("format");
        QTest::newRow("bkg") << "bkg" << QSize(960, 540) << QByteArray("png");
        QTest::newRow("status_idle") << "status_idle" << QSize(24, 24) << QByteArray("png");
        QTest::newRow("status_pending") << "status_pending" << QSize(24, 24) << QByteArray("png");
        QTest::newRow("status_processing")
            << "status_processing" << QSize(24, 24) << QByteArray("gif");
        QTest::newRow("status_success") << "status_success" << QSize(24, 24) << QByteArray("png");
        QTest::newRow("status_fail") << "status_fail" << QSize(24, 24) << QByteArray("png");
    }

    void compiledInPictures()
    {
        QFETCH(QString, name);
        QFETCH(QSize, size);
        QFETCH(QByteArray, format);
        // Both spellings of a resource path name the same file.
        const QImage withoutSlash(QStringLiteral(":pics/") + name);
        const QImage withSlash(QStringLiteral(":/pics/") + name);
        QCOMPARE(withoutSlash.size(), size);
        QCOMPARE(withoutSlash, withSlash);
        QImageReader reader(QStringLiteral(":pics/") + name);
        // The reader reports the format found in the data itself, in lower case.
        QCOMPARE(reader.format(), format);
        // The background carries an alpha channel; fixed colours are checked at two points, the
        // second across rows 79 to 81 at x 480.
        if (name == QLatin1String("bkg")) {
            QVERIFY(withoutSlash.hasAlphaChannel());
            QCOMPARE(rgb(withoutSlash.pixelColor(5, 300)), QStringLiteral("0,65,99"));
            for (int y : {79, 80, 81})
                QCOMPARE(rgb(withoutSlash.pixelColor(480, y)), QStringLiteral("255,88,0"));
            // Despite its alpha channel the background is fully opaque at (100, 100).
            QCOMPARE(qAlpha(withoutSlash.pixel(100, 100)), 255);
        }
    }

    // The processing animation must have four frames, loop without end (QMovie reports -1 for
    // that) and hold the first frame 500 ms.
    void processingAnimationLoops()
    {
        QMovie movie(QStringLiteral(":pics/status_processing"));
        QVERIFY(movie.isValid());
        QCOMPARE(movie.frameCount(), 4);
        QCOMPARE(movie.loopCount(), -1);  // for ever
        QVERIFY(movie.jumpToFrame(0));
        QCOMPARE(movie.nextFrameDelay(), 500);
        QVERIFY(movie.currentImage().hasAlphaChannel());
    }

    void iconHasNineImages()
    {
        QImageReader reader(QStringLiteral(":/pics/icon"));
        QCOMPARE(reader.format(), QByteArray("ico"));
        // Three of 16, three of 32, two of 48 and one of 256 add up to nine, so every image is one
        // of those four sizes.
        QCOMPARE(reader.imageCount(), 9);
        QList<QSize> sizes;
        for (int i = 0; i < 9; ++i) {
            QVERIFY(reader.jumpToImage(i));
            sizes << reader.read().size();
        }
        QCOMPARE(sizes.count(QSize(16, 16)), 3);
        QCOMPARE(sizes.count(QSize(32, 32)), 3);
        QCOMPARE(sizes.count(QSize(48, 48)), 2);
        QCOMPARE(sizes.count(QSize(256, 256)), 1);
    }
};

// Runs in both roles: the parent test suite and the probe child.
int main(int argc, char** argv)
{
    // Checked before any QApplication exists, since probeMain creates its own and a process may
    // hold only one.
    if (qEnvironmentVariableIsSet(ProbeVariable)) return probeMain(argc, argv);
    QApplication app(argc, argv);
    // Built after the application; its backend scope and scratch directory live until qExec
    // returns.
    MainWindowTest test;
    // qExec parses argv for test options such as selecting test functions.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mainwindow.moc"
