// The program's entry: the application object, the one window, the event loop.
#include "mainwindow.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication* app = new QApplication(argc, argv);
    MainWindow* window = new MainWindow();
    window->show();
    const int result = app->exec();
    // The window goes first: its widgets need the application object while they are destroyed.
    delete window;
    delete app;
    return result;
}
