// MyEventFilter: the online help. When the pointer enters a watched widget that has a tool tip, the
// tip is copied into the main window's help box.
#pragma once
#include <QObject>

class MainWindow;

class MyEventFilter : public QObject {
    Q_OBJECT

public:
    MyEventFilter(QObject* parent, MainWindow* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    MainWindow* mainWindow;  // not owned
};
