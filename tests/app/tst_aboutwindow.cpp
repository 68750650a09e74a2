// About dialog: texts, fixed geometry, palettes, and that OK closes it.
#include "aboutwindow.h"

#include "modal_script.h"
#include "palette_groups.h"

#include <QLabel>
#include <QPushButton>
#include <QtTest>

namespace {

// Expected colours of one palette role: `dialog` for the dialog and its three labels, `button` for
// the OK button. Index 0 serves the Active and Inactive groups and index 1 the Disabled group, as
// picked by PaletteGroup::column.
struct RoleColours {
    QPalette::ColorRole role;
    const char* name;
    QRgb dialog[2];  // Active and Inactive, Disabled
    QRgb button[2];
};

// palettes_data expands each of these 15 rows over 3 groups and 2 targets, giving 90 test rows.
// For example, Disabled WindowText on the dialog takes column 1, qRgb(0, 32, 50).
const RoleColours PaletteTable[] = {
    {QPalette::WindowText,
     "WindowText",
     {qRgb(255, 255, 255), qRgb(0, 32, 50)},
     {qRgb(0, 0, 0), qRgb(107, 107, 107)}},
    {QPalette::Button,
     "Button",
     {qRgb(0, 65, 101), qRgb(0, 65, 101)},
     {qRgb(214, 214, 214), qRgb(214, 214, 214)}},
    {QPalette::Light,
     "Light",
     {qRgb(0, 97, 152), qRgb(0, 97, 152)},
     {qRgb(255, 255, 255), qRgb(255, 255, 255)}},
    {QPalette::Midlight,
     "Midlight",
     {qRgb(0, 81, 126), qRgb(0, 81, 126)},
     {qRgb(234, 234, 234), qRgb(234, 234, 234)}},
    {QPalette::Dark,
     "Dark",
     {qRgb(0, 32, 50), qRgb(0, 32, 50)},
     {qRgb(107, 107, 107), qRgb(107, 107, 107)}},
    {QPalette::Mid,
     "Mid",
     {qRgb(0, 43, 67), qRgb(0, 43, 67)},
     {qRgb(143, 143, 143), qRgb(143, 143, 143)}},
    {QPalette::Text,
     "Text",
     {qRgb(255, 255, 255), qRgb(0, 32, 50)},
     {qRgb(0, 0, 0), qRgb(107, 107, 107)}},
    {QPalette::BrightText,
     "BrightText",
     {qRgb(255, 255, 255), qRgb(255, 255, 255)},
     {qRgb(255, 255, 255), qRgb(255, 255, 255)}},
    {QPalette::ButtonText,
     "ButtonText",
     {qRgb(255, 255, 255), qRgb(0, 32, 50)},
     {qRgb(0, 0, 0), qRgb(107, 107, 107)}},
    {QPalette::Base,
     "Base",
     {qRgb(0, 0, 0), qRgb(0, 65, 101)},
     {qRgb(255, 255, 255), qRgb(214, 214, 214)}},
    {QPalette::Window,
     "Window",
     {qRgb(0, 65, 101), qRgb(0, 65, 101)},
     {qRgb(214, 214, 214), qRgb(214, 214, 214)}},
    {QPalette::Shadow, "Shadow", {qRgb(0, 0, 0), qRgb(0, 0, 0)}, {qRgb(0, 0, 0), qRgb(0, 0, 0)}},
    {QPalette::AlternateBase,
     "AlternateBase",
     {qRgb(0, 32, 50), qRgb(0, 65, 101)},
     {qRgb(234, 234, 234), qRgb(214, 214, 214)}},
    {QPalette::ToolTipBase,
     "ToolTipBase",
     {qRgb(255, 255, 220), qRgb(255, 255, 220)},
     {qRgb(255, 255, 220), qRgb(255, 255, 220)}},
    {QPalette::ToolTipText,
     "ToolTipText",
     {qRgb(0, 0, 0), qRgb(0, 0, 0)},
     {qRgb(0, 0, 0), qRgb(0, 0, 0)}},
};

// Returns null when no QLabel carries that object name. The checks below dereference the result
// directly, so a renamed label in the form must be renamed here as well.
QLabel* label(QWidget* dialog, const char* name)
{
    return dialog->findChild<QLabel*>(QLatin1String(name));
}

}  // namespace

class AboutWindowTest : public QObject {
    Q_OBJECT

private slots:
    // The title is "About " plus the name passed to the constructor, while the version text is
    // fixed. Every geometry is compared exactly in pixels.
    void textsAndLayout()
    {
        AboutWindow about(nullptr, QStringLiteral("flasher"));
        QCOMPARE(about.windowTitle(), QStringLiteral("About flasher"));
        QCOMPARE(label(&about, "lblAppName")->text(), QStringLiteral("flasher"));
        QCOMPARE(label(&about, "lblVersionString")->text(), QStringLiteral("Version 1.0.1.100223"));
        QCOMPARE(about.size(), QSize(376, 160));
        QCOMPARE(label(&about, "lblAppName")->geometry(), QRect(10, 20, 301, 21));
        QCOMPARE(label(&about, "lblVersionString")->geometry(), QRect(10, 60, 301, 16));
        QCOMPARE(label(&about, "lblCopyright")->geometry(), QRect(10, 90, 321, 16));
        auto* ok = about.findChild<QPushButton*>(QStringLiteral("btnOK"));
        QCOMPARE(ok->geometry(), QRect(290, 130, 75, 23));
        QCOMPARE(ok->text(), QStringLiteral("OK"));

        const QFont nameFont = label(&about, "lblAppName")->font();
        QCOMPARE(nameFont.pointSizeF(), 12.0);
        QCOMPARE(nameFont.weight(), QFont::Bold);

        // One plain line that fits its label.
        QLabel* notice = label(&about, "lblCopyright");
        QVERIFY(!notice->text().isEmpty());
        QVERIFY(!notice->text().contains('\n'));
        QVERIFY(!Qt::mightBeRichText(notice->text()));
        QVERIFY(notice->fontMetrics().horizontalAdvance(notice->text()) <= 321);

        // Enlarging the dialog moves nothing: there is no layout.
        about.resize(600, 400);
        QVERIFY(!about.layout());
        QCOMPARE(ok->geometry(), QRect(290, 130, 75, 23));
    }

    void palettes_data()
    {
        // Role and group are stored as int, because QTest columns need a registered type, and
        // palettes() casts them back.
        QTest::addColumn<bool>("onButton");
        QTest::addColumn<int>("role");
        QTest::addColumn<int>("group");
        QTest::addColumn<QRgb>("colour");
        for (const RoleColours& row : PaletteTable) {
            for (const PaletteGroup& g : PaletteGroups) {
                // Row names read target/group/role, e.g. "dialog/Disabled/Button", so a failure
                // names the exact colour.
                QTest::addRow("dialog/%s/%s", g.name, row.name)
                    << false << int(row.role) << int(g.group) << row.dialog[g.column];
                QTest::addRow("button/%s/%s", g.name, row.name)
                    << true << int(row.role) << int(g.group) << row.button[g.column];
            }
        }
    }

    void palettes()
    {
        QFETCH(bool, onButton);
        QFETCH(int, role);
        QFETCH(int, group);
        QFETCH(QRgb, colour);
        AboutWindow about(nullptr, QStringLiteral("x"));
        QList<QWidget*> widgets;
        // Dialog rows check the dialog and all three labels, since they are expected to share the
        // dialog's colours. Button rows check only OK.
        if (onButton)
            widgets << about.findChild<QPushButton*>(QStringLiteral("btnOK"));
        else
            widgets << &about << label(&about, "lblAppName") << label(&about, "lblVersionString")
                    << label(&about, "lblCopyright");
        for (QWidget* w : widgets) {
            const QBrush brush =
                w->palette().brush(QPalette::ColorGroup(group), QPalette::ColorRole(role));
            // The brush must be solid as well as the right colour; a gradient or texture with a
            // matching base colour still fails.
            QCOMPARE(brush.style(), Qt::SolidPattern);
            QCOMPARE(brush.color().rgb(), colour);
        }
    }

    void okCloses()
    {
        QWidget parent;
        AboutWindow about(&parent, QStringLiteral("flasher"));
        // exec() below blocks in a modal loop. The script's timer polls the active modal widget
        // every 5 ms and answers it by clicking OK, which ends exec().
        ModalScript script;
        script.expect(QStringLiteral("About flasher"), [](QWidget* dialog) {
            dialog->findChild<QPushButton*>(QStringLiteral("btnOK"))->click();
        });
        about.exec();
        QVERIFY(script.done());
        // Exactly one title seen proves that no other dialog or message box appeared while the
        // About dialog was open.
        QCOMPARE(script.titles(), QStringList{"About flasher"});
        QVERIFY(!about.isVisible());
        // A second opening shows the same texts.
        AboutWindow again(&parent, QStringLiteral("flasher"));
        QCOMPARE(again.windowTitle(), QStringLiteral("About flasher"));
    }
};

// QTEST_MAIN creates the QApplication that the widgets and the ModalScript timer need, then runs
// every private slot in order.
QTEST_MAIN(AboutWindowTest)
#include "tst_aboutwindow.moc"
