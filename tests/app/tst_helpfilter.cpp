// Online help: entering a watched widget copies its tool tip into the help box and swallows the
// event; widgets without a tool tip, other objects and other events pass through untouched.
#include "mainwindow.h"
#include "myeventfilter.h"

#include "support/sim_fixture.h"

#include <QEnterEvent>
#include <QHelpEvent>
#include <QPushButton>
#include <QTableWidget>
#include <QTextEdit>
#include <QtTest>

#include <memory>

namespace {

// A widget that counts the enter events that reach it.
class EnterCounter : public QWidget {
public:
    int enters = 0;

protected:
    // Counts first, then hands the event to QWidget so its normal handling still runs; the count
    // shows whether the filter let the event through.
    void enterEvent(QEnterEvent* event) override
    {
        ++enters;
        QWidget::enterEvent(event);
    }
};

// A plain object that counts every event that reaches it.
class EventCounter : public QObject {
public:
    int events = 0;
    // Every event sent to this object lands here, so the count is exactly how many deliveries the
    // installed filter allowed.
    bool event(QEvent* e) override
    {
        ++events;
        return QObject::event(e);
    }
};

void sendEnter(QObject* target)
{
    // Qt6 takes local, scene and global positions; any point serves, since only the event's type
    // and target matter here.
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    // sendEvent delivers synchronously and runs installed event filters first, so callers can
    // check the help box right after it returns.
    QCoreApplication::sendEvent(target, &enter);
}

}  // namespace

class HelpFilterTest : public QObject {
    Q_OBJECT

private:
    // The windows scan simulated drives only (none at all).
    cvtest::SimulatedBackendScope noDrives;
    // Held by pointer so init builds a fresh window for each test and cleanup destroys it before
    // the next one starts.
    std::unique_ptr<MainWindow> window;
    QTextEdit* help = nullptr;
    QString introduction;

private slots:
    void init()
    {
        window = std::make_unique<MainWindow>();
        help = window->findChild<QTextEdit*>(QStringLiteral("textExplanation"));
        QVERIFY(help);
        // Saved on every init so later checks can prove that an event left the help box exactly as
        // the window first filled it.
        introduction = help->toPlainText();
        QVERIFY(introduction.startsWith(QStringLiteral("Online Help\n")));
    }

    void cleanup() { window.reset(); }

    void enteringAWatchedWidgetShowsItsTip_data()
    {
        // Rows give the widget's object name, whether to send a ToolTip help event instead of an
        // enter event, and the plain text expected in the help box: title, newline, body.
        QTest::addColumn<QString>("widget");
        QTest::addColumn<bool>("asToolTipEvent");
        QTest::addColumn<QString>("shown");
        QTest::newRow("exit") << "btnExit" << false << "Exit\nExits this application.";
        QTest::newRow("about") << "btnAbout" << false
                               << "About...\nOpens up the About dialog that displays version and "
                                  "copyright information.";
        QTest::newRow("firmware")
            << "btnUpdateFirmware" << false
            << "Update Firmware...\nUpdates the firmware on the selected drives above. You will be "
               "prompted to choose a firmware file after clicking this button.";
        QTest::newRow("rescan")
            << "btnRescanForDrives" << false
            << "Rescan For Drives\nRescans the system for drives and refreshes the list above. ";
        // Hidden, but still watched.
        QTest::newRow("serial")
            << "btnUpdateSerial" << false
            << "Update Serial EEPROM...\nUpdates the Serial EEPROM on the selected drives above. "
               "You "
               "will be prompted to choose a Serial EEPROM file after clicking this button.";
        QTest::newRow("table, tool tip event")
            << "tableWidget" << true
            << "Detected Drives\nList of supported drives detected on your system. Please put a "
               "check mark to the drives that you want update. Click on drive icon to see the "
               "output from the last operation.";
    }

    void enteringAWatchedWidgetShowsItsTip()
    {
        QFETCH(QString, widget);
        QFETCH(bool, asToolTipEvent);
        QFETCH(QString, shown);
        QWidget* target = window->findChild<QWidget*>(widget);
        QVERIFY(target);
        if (asToolTipEvent) {
            // The table row reaches the help box through a tool tip event rather than an enter
            // event.
            QHelpEvent tip(QEvent::ToolTip, QPoint(2, 2), QPoint(2, 2));
            QCoreApplication::sendEvent(target, &tip);
        } else {
            sendEnter(target);
        }
        QCOMPARE(help->toPlainText(), shown);
        // Shown formatted: the title line is bold.
        QTextCursor cursor(help->document());
        // charFormat() reports the format of the character just before the cursor, so one step
        // from the start reads the title's first character.
        cursor.movePosition(QTextCursor::NextCharacter);
        QVERIFY(cursor.charFormat().fontWeight() > QFont::Normal);
    }

    void leaveRestoresNothing()
    {
        QWidget* exitButton = window->findChild<QWidget*>(QStringLiteral("btnExit"));
        sendEnter(exitButton);
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(exitButton, &leave);
        // The text from the enter event stays after the leave event; nothing puts the introduction
        // back.
        QCOMPARE(help->toPlainText(), QStringLiteral("Exit\nExits this application."));
    }

    void otherEventsPassThrough()
    {
        QWidget* exitButton = window->findChild<QWidget*>(QStringLiteral("btnExit"));
        QMouseEvent move(QEvent::MouseMove, QPointF(2, 2), QPointF(2, 2), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(exitButton, &move);
        QCOMPARE(help->toPlainText(), introduction);
    }

    void filterConsumesEnterOnlyWithATip()
    {
        // Installed by hand on widgets the window never watches; the window passed in is the one
        // whose help box the checks read.
        MyEventFilter filter(nullptr, window.get());
        EnterCounter watched;
        watched.installEventFilter(&filter);

        // No tool tip: the event reaches the widget, the help box is untouched.
        sendEnter(&watched);
        QCOMPARE(watched.enters, 1);
        QCOMPARE(help->toPlainText(), introduction);

        // With a tool tip: copied, and the widget never sees the event.
        watched.setToolTip(QStringLiteral("<b>Title</b><br>Body"));
        sendEnter(&watched);
        QCOMPARE(watched.enters, 1);
        // The rich tool tip becomes plain text, with the line break read back as a newline.
        QCOMPARE(help->toPlainText(), QStringLiteral("Title\nBody"));

        // A tool tip made empty again lets events through.
        watched.setToolTip(QString());
        sendEnter(&watched);
        // The widget sees this enter event, so its count rises to 2, and the help box keeps the
        // last copied tip.
        QCOMPARE(watched.enters, 2);
        QCOMPARE(help->toPlainText(), QStringLiteral("Title\nBody"));
    }

    void objectsThatAreNotWidgetsPassThrough()
    {
        MyEventFilter filter(nullptr, window.get());
        EventCounter object;
        object.installEventFilter(&filter);
        QEvent enter(QEvent::Enter);
        QCoreApplication::sendEvent(&object, &enter);
        // A count of 1 shows the enter event reached the plain object: the filter let it through
        // because the target is not a widget.
        QCOMPARE(object.events, 1);
        QCOMPARE(help->toPlainText(), introduction);
    }
};

// Builds the application and runs each private slot as a test, calling init before and cleanup
// after every one and feeding each _data function's rows to its test.
QTEST_MAIN(HelpFilterTest)
#include "tst_helpfilter.moc"
