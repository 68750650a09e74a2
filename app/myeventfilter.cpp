// MyEventFilter: copies a watched widget's tool tip into the help box when the pointer enters it,
// and swallows the event so that the tool tip itself never pops up.
#include "myeventfilter.h"

#include "mainwindow.h"

#include <QEvent>
#include <QTextEdit>
#include <QWidget>

MyEventFilter::MyEventFilter(QObject* parent, MainWindow* window)
    : QObject(parent), mainWindow(window)
{
}

bool MyEventFilter::eventFilter(QObject* watched, QEvent* event)
{
    if (!watched->inherits("QWidget")) return false;
    QWidget* widget = static_cast<QWidget*>(watched);
    if (widget->toolTip().isEmpty()) return false;
    if (event->type() != QEvent::Enter && event->type() != QEvent::ToolTip) return false;
    QTextEdit* help = mainWindow ? mainWindow->helpBox() : nullptr;
    if (help) help->setText(widget->toolTip());
    return true;
}
