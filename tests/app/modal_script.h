// ModalScript: drives the modal dialogs that a call opens, one handler per dialog in the order they
// appear. A dialog for which no handler is left is closed and recorded, so a test never hangs on an
// unexpected box and can still see that one was shown.
#pragma once
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <vector>

class ModalScript
{
public:
    using Handler = std::function<void(QWidget* dialog)>;

    ModalScript()
    {
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, [this] { poll(); });
        timer.start();
    }

    // Handlers run in order, each on the next modal dialog that becomes active.
    ModalScript& then(Handler handler)
    {
        handlers.push_back(std::move(handler));
        return *this;
    }

    // Window titles of every modal dialog seen, handled or not.
    QStringList seen;
    // Titles of the dialogs that appeared after the handlers ran out.
    QStringList unexpected;

    bool allHandled() const { return next == handlers.size(); }

    // Helpers for the handlers.
    static void rejectDialog(QWidget* dialog)
    {
        if (auto* d = qobject_cast<QDialog*>(dialog))
            d->reject();
        else
            dialog->close();
    }

    static void chooseFile(QWidget* dialog, const QString& path)
    {
        auto* fd = qobject_cast<QFileDialog*>(dialog);
        if (!fd) {
            rejectDialog(dialog);
            return;
        }
        // The dialog lists directories asynchronously, so selectFile() alone may not take yet;
        // typing the whole path into the name field always does.
        fd->selectFile(path);
        if (auto* edit = fd->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
            edit->setText(path);
        static_cast<QDialog*>(fd)->accept();
    }

private:
    void poll()
    {
        QWidget* active = QApplication::activeModalWidget();
        if (!active || active == current)
            return;
        current = active;
        seen << active->windowTitle();
        // Let the dialog finish showing before it is driven.
        QTimer::singleShot(0, active, [this, active] {
            if (next < handlers.size()) {
                Handler h = handlers[next++];
                h(active);
            } else {
                unexpected << active->windowTitle();
                rejectDialog(active);
            }
        });
    }

    QTimer timer;
    std::vector<Handler> handlers;
    size_t next = 0;
    QPointer<QWidget> current;
};
